// The shipped tool: the driver, with failed C++ allocations routed to the out-of-memory exit.
#include "platform/platform.h"
#include "tarnvel/tarnvel.h"

int main(int argc, char **argv) {
    plat_init();
    if (plat_args(&argc, &argv) != 0)
        return 1;
    return tarnvel_main(argc, argv);
}
