"""How this project's figures are finished, shared by the benchmarks'
bench/run_bench.py and the tracer's trace/trace_view.py, which is why it has a
folder of its own: titles and axis labels, a legend, a light grid, and a stamp
in the bottom right corner saying where the figure comes from (the machine and
the date, how many runs, or the command that was traced).

The scripts import it by path (the folder beside their own), from the source
tree, which is to stay as the clone left it: no compiled copy beside it."""
import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402,F401  (re-exported for the scripts)


def label(ax, title, xlabel, ylabel, legend=None):
    """Title, axis labels, a grid and, when legend names a place, the legend."""
    ax.set_title(title)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    if legend:
        ax.legend(loc=legend, fontsize=9)
    ax.grid(True, which="both", alpha=0.3)


def save(fig, path, corner):
    """The stamp in the corner, then the file; the figure is closed."""
    # Room for the stamp below the x axis's label: about two thirds of an inch.
    fig.subplots_adjust(bottom=max(fig.subplotpars.bottom, 0.65 / fig.get_figheight()))
    fig.text(0.99, 0.005, corner, ha="right", va="bottom", fontsize=8, color="0.35")
    fig.savefig(path)
    plt.close(fig)


def finish(fig, ax, title, xlabel, ylabel, legend, path, corner):
    """A figure of one plot: labelled, stamped and saved."""
    label(ax, title, xlabel, ylabel, legend)
    save(fig, path, corner)
