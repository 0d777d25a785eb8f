#include "descriptorbudget.h"

#include <QtGlobal>

#ifdef Q_OS_LINUX
#include <dirent.h>
#include <sys/resource.h>
#endif

bool DescriptorBudget::roomForOneMore()
{
#ifdef Q_OS_LINUX
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    DIR *descriptors = ::opendir("/proc/self/fd");
    if (!descriptors)
        return true;
    // The listing's own descriptor counts too: it is gone again by the time an upload starts.
    long open = 0;
    while (const dirent *entry = ::readdir(descriptors))
        open += entry->d_name[0] != '.';
    ::closedir(descriptors);
    return long(limit.rlim_cur) - open >= PerUpload + Reserve;
#else
    return true;
#endif
}
