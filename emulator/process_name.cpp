// The names of the launcher's helper processes (process_name.h).

#include "process_name.h"

#include <sys/prctl.h>

#include <cstring>

namespace launcher {

namespace {

char *first_word = nullptr;

}  // namespace

void remember_name(char *word)
{
    first_word = word;
}

void take_name(const char *name)
{
    (void)prctl(PR_SET_NAME, name, 0, 0, 0);
    if (first_word == nullptr) {
        return;
    }
    // The word's own bytes, and no more: the arguments follow it. What the
    // name leaves of the word is blanked, a name longer than it cut short.
    const std::size_t room = std::strlen(first_word);
    for (std::size_t k = 0; k < room; ++k) {
        first_word[k] = k < std::strlen(name) ? name[k] : '\0';
    }
}

}  // namespace launcher
