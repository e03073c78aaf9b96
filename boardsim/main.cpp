// boardsim: the exchange-rate board played in software.
#include "boardsim/sim_run.h"

int main(int argc, char** argv) {
  return rb::sim::RunBoardSim(argc, argv);
}
