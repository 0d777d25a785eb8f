/*
 * Divides the open files still free to this process, its soft limit less what it has open now, by
 * what one upload may hold.
 */
#include "descriptorbudget.h"

#include <QtGlobal>

#include <climits>

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <sys/resource.h>
#endif

int DescriptorBudget::uploadsAtOnce()
{
#ifdef Q_OS_LINUX
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return INT_MAX;
    DIR *descriptors = ::opendir("/proc/self/fd");
    if (!descriptors)
        return INT_MAX;
    long open = 0;
    while (const dirent *entry = ::readdir(descriptors))
        open += entry->d_name[0] != '.';
    ::closedir(descriptors);
    // A limit of 1024 with 24 entries counted gives (1024 - 24 - 16) / 8 = 123.
    const long room = (long(qMin<rlim_t>(limit.rlim_cur, INT_MAX)) - open - Reserve) / PerUpload;
    return int(qBound<long>(1, room, INT_MAX));
#else
    return INT_MAX;
#endif
}
