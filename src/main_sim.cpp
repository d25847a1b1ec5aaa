// vornak-sim: VORNAK on the simulated PC.
#include "driver/vornak.h"
#include "platform/host/host.h"
#include "platform/sim/simulator.h"

int main(int argc, char** argv) {
    host::OpenStandardStreams();
    return sim::RunSimulator(argc, argv, VornakMain);
}
