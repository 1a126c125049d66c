// QZSCSI: the relay service program.
#include "relay/service/service_main.h"

int main(int argc, char** argv) { return mivra::relay::ServiceProgramMain(argc, argv); }
