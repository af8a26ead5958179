// The shipped tool: the driver, with failed C++ allocations routed to the out-of-memory exit.
#include "platform/platform.h"
#include "tarnvel/tarnvel.h"

int main(int argc, char **argv) {
    // First of all, so that a request to stop arriving at any moment of the run is acted on as
    // the run's own: a stop in its first milliseconds still ends with its message.
    plat_catch_interrupts();
    plat_init();
    if (plat_args(&argc, &argv) != 0)
        return 1;
    return tarnvel_main(argc, argv);
}
