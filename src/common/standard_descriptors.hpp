// The standard descriptors of a program started with one of them closed (`hearthctl status
// >&-`, a cron job, a service manager). A closed 0, 1 or 2 would go to the next file the
// program opens: the log file would become standard output, and what is meant for the
// console, the terminal or a child's standard stream would end up in it.
#pragma once

namespace hearth::common {

// Gives each closed standard descriptor a placeholder that cannot be used the way that
// descriptor is: standard input one that cannot be read, standard output and standard error
// one that cannot be written. So a read or write there still fails (EBADF) as on a closed
// descriptor, no later file can take the number, and a child that inherits it gets the
// placeholder. The null device opened the other way round where it is the null device, else
// the unusable end of a pipe. Open descriptors are left as they are. Call it first in main,
// before anything opens a file.
void reserve_standard_descriptors() noexcept;

}  // namespace hearth::common
