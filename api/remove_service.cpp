// Mivra_RemoveService: stops and deletes the relay service.  The program
// file stays in the system directory.
#include "api/cusb_device.h"
#include "relay/lib/relay_setup.h"

namespace mivra {

void CUSBDevice::RemoveService() {
  // advapi32 stays loaded: the service table keeps pointing into it.
  if (LoadServiceApi()) RemoveRelayService();
}

}  // namespace mivra
