// The broker library's calls as the program links them (the board agent).
#include "mosquitto_calls.h"
#include "platform/mqtt_client.h"

namespace rb {

void UseLinkedMosquitto() {
  MosquittoCalls calls;
#define RB_MOSQUITTO_LINKED(name) calls.name = &::name;
  RB_MOSQUITTO_CALLS(RB_MOSQUITTO_LINKED)
#undef RB_MOSQUITTO_LINKED
  InstallMosquittoCalls(calls);
}

}  // namespace rb
