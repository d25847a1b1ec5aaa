// vornak: VORNAK on a Linux PC with the real card.
#include "driver/vornak.h"
#include "cli/cli.h"
#include "platform/host/host.h"
#include "platform/linux/linux_platform.h"

int main(int argc, char** argv) {
    host::OpenStandardStreams();
    return linuxplat::RunOnLinux(argc, argv, VornakMain, ShowVersionMsg);
}
