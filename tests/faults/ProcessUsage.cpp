/*
 * Both readings are taken afresh from /proc on each call and come back as -1 when it can't be
 * read, so rule out negative values before subtracting one reading from another.
 */
#include "ProcessUsage.h"

#include <dirent.h>
#include <unistd.h>

#include <fstream>

namespace kaduhoz::test {

int OpenFileDescriptors()
{
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr)
        return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir)) {
        // Leaves out "." and "..", which readdir lists beside the descriptor numbers.
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(dir);
    return count - 1;  // the directory stream itself
}

std::int64_t ResidentBytes()
{
    std::ifstream statm("/proc/self/statm");
    std::int64_t sizePages = 0;
    std::int64_t residentPages = 0;
    if (!(statm >> sizePages >> residentPages))
        return -1;
    return residentPages * static_cast<std::int64_t>(sysconf(_SC_PAGESIZE));
}

} // namespace kaduhoz::test
