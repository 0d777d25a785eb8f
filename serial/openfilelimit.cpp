/*
 * Lifts the soft descriptor limit to the hard one; a failing call leaves the limit as it was.
 */
#include "openfilelimit.h"

#include <QtGlobal>

#ifndef Q_OS_WIN
#include <sys/resource.h>
#endif

void raiseOpenFileLimit()
{
#ifndef Q_OS_WIN
    struct rlimit limit;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
#endif
}
