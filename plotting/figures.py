"""How this project's figures are finished, shared by the benchmarks'
bench/run_bench.py and the tracer's trace/trace_view.py, which is why it has a
folder of its own: titles and axis labels, a legend, a light grid, and a stamp
in the bottom right corner saying where the figure comes from (the machine and
the date, how many runs, or the command that was traced). Values written
beside their points and legends are placed where they cover no data and no
other text, and every figure saved is checked for that (layout_problems):
what a check finds is said on standard error.

The scripts import it by path (the folder beside their own), from the source
tree, which is to stay as the clone left it: no compiled copy beside it."""
import os
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402,F401  (re-exported for the scripts)


def label(ax, title, xlabel, ylabel, legend=None):
    """Title, axis labels, a grid and, when legend names a place, the legend
    there, or where place_legend finds room nearest to it."""
    ax.set_title(title)
    ax.set_xlabel(xlabel)
    ax.set_ylabel(ylabel)
    ax.grid(True, which="both", alpha=0.3)
    if legend:
        place_legend(ax, legend, fontsize=9)


def reserve_stamp(fig):
    """Room for the stamp below the x axis's label: about two thirds of an
    inch. Made before labels and legends are placed, which it would move;
    once made, it moves nothing."""
    needed = 0.65 / fig.get_figheight()
    if fig.subplotpars.bottom < needed:
        fig.subplots_adjust(bottom=needed)


def save(fig, path, corner):
    """The stamp in the corner, then the file; the figure is closed. A fault
    of its layout is said on standard error, the figure saved all the same."""
    reserve_stamp(fig)
    fig.text(0.99, 0.005, corner, ha="right", va="bottom", fontsize=8, color="0.35")
    for problem in layout_problems(fig):
        sys.stderr.write(f"{os.path.basename(path)}: {problem}\n")
    fig.savefig(path)
    plt.close(fig)


# The places a legend may take inside its axes, in the order tried after the
# one asked for.
LEGEND_PLACES = ["upper left", "upper right", "lower left", "lower right", "center left", "center right",
                 "upper center", "lower center"]


def place_legend(ax, first="upper left", room="outside", **options):
    """The axes' legend where it covers no data, no label and no tick: at
    first, or else the first of LEGEND_PLACES that is free. Where none is,
    room says where it goes: "outside", to the right of the axes, the figure
    made wider by what it takes, so that no axes gives up its width; "top"
    or "bottom", at that edge of the axes, inside, whose limits are moved out
    on that side until the data leave it room."""
    fig = ax.figure
    renderer = fig.canvas.get_renderer()
    frame = ax.get_window_extent(renderer)
    texts = [t.get_window_extent(renderer) for t in ax.texts if _shown(t)]

    def free(legend):
        box = legend.get_window_extent(renderer)
        return _inside(box, ax.get_window_extent(renderer)) and not _covers(box, data_shapes(ax)) and \
            not any(_overlap(box, t) for t in texts)

    for place in [first] + [p for p in LEGEND_PLACES if p != first]:
        legend = ax.legend(loc=place, **options)
        if free(legend):
            return legend
    if room in ("top", "bottom"):
        side = first.split()[-1] if first.split()[-1] in ("left", "right") else "center"
        legend = ax.legend(loc=f"{'upper' if room == 'top' else 'lower'} {side}", **options)
        for _ in range(20):
            if free(legend):
                break
            # Display order: the first limit is drawn at the bottom, also on
            # an inverted axis.
            low, high = ax.get_ylim()
            step = 0.1 * (high - low)
            ax.set_ylim(low, high + step) if room == "top" else ax.set_ylim(low - step, high)
        return legend
    legend = ax.legend(loc="upper left", bbox_to_anchor=(1.02, 1), borderaxespad=0, **options)
    width = fig.get_figwidth()
    beyond = (legend.get_window_extent(renderer).x1 - frame.x1) / fig.dpi
    needed = frame.x1 / fig.dpi + beyond + 0.15
    if needed > width:
        grown = needed
        left, right = fig.subplotpars.left * width / grown, fig.subplotpars.right * width / grown
        fig.set_figwidth(grown)
        fig.subplots_adjust(left=left, right=right)
    return legend


def place_labels(ax, labels, fontsize=8):
    """Each (x, y, text, colour) written beside its point, in data
    coordinates: above, below, right or left of it, or on a diagonal, a
    little further off each round, at the first place inside the axes (off
    their frame) that covers no data and no label placed before. Where none
    is free, at the place with the fewest faults, which the check then
    reports. The axes' limits and the figure's margins must be final."""
    fig = ax.figure
    reserve_stamp(fig)
    renderer = fig.canvas.get_renderer()
    frame = ax.get_window_extent(renderer)
    shapes = data_shapes(ax)
    taken = [t.get_window_extent(renderer) for t in ax.texts if _shown(t)]
    placed = []
    for x, y, text, colour in labels:
        best, best_faults = None, None
        for distance in (7, 12, 18, 26):
            d = distance * 0.75
            for dx, dy, ha, va in ((0, distance, "center", "bottom"), (0, -distance, "center", "top"),
                                   (distance, 0, "left", "center"), (-distance, 0, "right", "center"),
                                   (d, d, "left", "bottom"), (-d, d, "right", "bottom"),
                                   (d, -d, "left", "top"), (-d, -d, "right", "top")):
                note = ax.annotate(text, (x, y), xytext=(dx, dy), textcoords="offset points", ha=ha, va=va,
                                   fontsize=fontsize, color=colour)
                box = note.get_window_extent(renderer)
                faults = (0 if _inside(box, frame, MARGIN_PX) else 4) + (2 if _covers(box, shapes) else 0) + \
                    sum(1 for t in taken if _overlap(box, t))
                if best_faults is None or faults < best_faults:
                    if best is not None:
                        best.remove()
                    best, best_faults, best_box = note, faults, box
                else:
                    note.remove()
                if faults == 0:
                    break
            if best_faults == 0:
                break
        taken.append(best_box)
        placed.append(best)
    return placed




# What a reader must never meet in a figure: a label (any text) running past
# its axes or the figure, two texts over each other, a label or a legend
# over the data. Measured as drawn, in pixels, from each artist's extent.

# Texts closer than this to the axes' frame touch it.
MARGIN_PX = 2


def _inside(inner, outer, margin=0.0):
    return (inner.x0 >= outer.x0 + margin and inner.x1 <= outer.x1 - margin and inner.y0 >= outer.y0 + margin
            and inner.y1 <= outer.y1 - margin)


def _overlap(a, b):
    return a.x0 < b.x1 and b.x0 < a.x1 and a.y0 < b.y1 and b.y0 < a.y1


def _shown(text):
    return text.get_visible() and text.get_text().strip() != ""


def _name(text):
    words = " ".join(text.get_text().split())
    return repr(words if len(words) <= 50 else words[:47] + "...")


def tick_labels(ax):
    """The tick labels drawn: those of ticks within the axes' limits."""
    shown = []
    for axis in (ax.xaxis, ax.yaxis):
        low, high = sorted(axis.get_view_interval())
        span = high - low
        for locs, labels in ((axis.get_majorticklocs(), axis.get_majorticklabels()),
                             (axis.get_minorticklocs(), axis.get_minorticklabels())):
            shown += [label for loc, label in zip(locs, labels)
                      if low - 1e-9 * span <= loc <= high + 1e-9 * span and _shown(label)]
    return shown


def data_shapes(ax):
    """What an axes draws of its data, in pixels: (path, filled, pad), pad
    the markers' radius around the path's points."""
    from matplotlib.path import Path
    shapes = []
    # A line across the axes (axhline, axvline) counts too: a guide that a
    # label crosses is as hard to read as a curve.
    for line in ax.lines:
        points = line.get_transform().transform(line.get_xydata())
        if len(points) == 0:
            continue
        if line.get_linestyle() not in ("None", "none", "", " ") and len(points) > 1:
            shapes.append((Path(points), False, line.get_linewidth() / 2))
        if line.get_marker() not in (None, "None", "none", "", " "):
            radius = line.get_markersize() / 2 * ax.figure.dpi / 72
            shapes += [(Path([p, p]), False, radius) for p in points]
    for patch in ax.patches:
        shapes.append((patch.get_path().transformed(patch.get_transform()), True, 0))
    for collection in ax.collections:
        transform = collection.get_transform()
        filled = len(collection.get_facecolor()) > 0 and collection.get_facecolor()[:, 3].max() > 0
        for path in collection.get_paths():
            shapes.append((path.transformed(transform), filled, 0))
    return shapes


def _covers(box, shapes):
    for path, filled, pad in shapes:
        grown = box.padded(pad) if pad else box
        if path.intersects_bbox(grown, filled=filled):
            return True
        # A path's lone point (a marker) inside the box.
        if len(path.vertices) and ((path.vertices[:, 0] >= grown.x0) & (path.vertices[:, 0] <= grown.x1)
                                   & (path.vertices[:, 1] >= grown.y0) & (path.vertices[:, 1] <= grown.y1)).any():
            return True
    return False


def layout_problems(fig):
    """Each fault of the figure's layout, in a line: a label past its axes
    (or touching its frame), any text or legend past the figure, two texts
    over each other, a legend over a text, a label or a legend inside the
    axes over the data. Empty when there is none."""
    fig.canvas.draw()
    renderer = fig.canvas.get_renderer()
    problems = []
    texts = list(fig.texts)
    legends = []
    for ax in fig.axes:
        if not ax.get_visible():
            continue
        shapes = data_shapes(ax)
        frame = ax.get_window_extent(renderer)
        for text in ax.texts:
            if not _shown(text):
                continue
            box = text.get_window_extent(renderer)
            if not _inside(box, frame, MARGIN_PX):
                problems.append(f"label {_name(text)} runs past its axes or touches their frame")
            if _covers(box, shapes):
                problems.append(f"label {_name(text)} lies over the data")
            texts.append(text)
        texts += [t for t in (ax.title, ax._left_title, ax._right_title, ax.xaxis.label, ax.yaxis.label) if _shown(t)]
        texts += tick_labels(ax)
        legend = ax.get_legend()
        if legend is not None and legend.get_visible():
            box = legend.get_window_extent(renderer)
            legends.append((legend, box))
            if _overlap(box, frame) and _covers(box, shapes):
                problems.append(f"the legend of {_name(ax.title)} lies over the data")
    for legend in fig.legends:
        legends.append((legend, legend.get_window_extent(renderer)))
    whole = fig.bbox
    boxes = [(text, text.get_window_extent(renderer)) for text in texts]
    for text, box in boxes:
        if not _inside(box, whole):
            problems.append(f"text {_name(text)} runs past the figure")
    for legend, box in legends:
        if not _inside(box, whole):
            problems.append(f"a legend ({_name(legend.get_texts()[0]) if legend.get_texts() else ''}) runs past the figure")
        for text, text_box in boxes:
            if _overlap(box, text_box):
                problems.append(f"a legend lies over text {_name(text)}")
    for i, (first, a) in enumerate(boxes):
        for second, b in boxes[i + 1:]:
            if _overlap(a, b):
                problems.append(f"texts {_name(first)} and {_name(second)} lie over each other")
    return problems
