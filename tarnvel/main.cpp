// The shipped tool: the driver, with failed C++ allocations routed to the out-of-memory exit.
#include "platform/platform.h"
#include "tarnvel/tarnvel.h"

int main(int argc, char **argv) {
    plat_init();
    return tarnvel_main(argc, argv);
}
