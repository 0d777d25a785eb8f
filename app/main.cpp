/*
 * Hands the command line to runUploader, whose return value becomes the exit status.
 */
#include "startup.h"

int main(int argc, char *argv[])
{
    return runUploader(argc, argv);
}
