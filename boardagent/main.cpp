// boardagent: drives a branch's board from the chain's MQTT broker (docs/CHAIN.md).
#include <string>
#include <vector>

#include "board_agent.h"
#include "platform/mqtt_client.h"

int main(int argc, char** argv) {
  rb::UseLinkedMosquitto();  // the agent always speaks to a broker: the library is linked
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return rb::BoardAgentMain(args);
}
