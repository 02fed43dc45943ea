#pragma once
// The hardware service's worker thread and daemon: the worker owns the
// context, one thread per configured device, the event socket and the HTTP
// API thread while the service runs, and stops them in that reverse order.

#include <memory>
#include <string>
#include <vector>

#include "framework/servicemain.h"
#include "hardware/devices/deviceworkers.h"
#include "hardware/eventsocket.h"
#include "hardware/threadapi.h"
#include "hardware/veshardcontext.h"

namespace vesmer::hardware {

// The device thread for a configured device, chosen by its type and subtype
// (ASCII letter case ignored), not started; nullptr when no kind matches.
// Throws when the device's settings cannot make one.
std::unique_ptr<TDeviceWorkerThread> CreateDeviceThread(const TDeviceConfig& config, TVeshardAppContext* context);

class TDaemonWorkerThread : public framework::TServiceWorkerThread {
 public:
  TDaemonWorkerThread();
  ~TDaemonWorkerThread() override;

  TVeshardAppContext* Context() const { return static_cast<TVeshardAppContext*>(AppContext.get()); }

  std::unique_ptr<THttpServerThread> HttpServer;
  std::unique_ptr<TEventSocketServer> EventSocket;
  std::vector<std::unique_ptr<TDeviceWorkerThread>> DeviceThreads;

 protected:
  std::unique_ptr<framework::TSharedAppContext> MakeContext() override;
  void CreateParts() override;
  framework::TBaseApiThread* Api() const override { return HttpServer.get(); }
  void StopApi() override;
  void StopParts() override;

 private:
  void CreateDeviceThreads();
};

class TVeshardDaemon : public framework::TWorkerDaemon {
 public:
  static const platform::TServiceDefinition kDefinition;
  TVeshardDaemon();
};

// The program: version switch, configuration, logger, network, service host.
int VeshardMain(int argc, char** argv);

}  // namespace vesmer::hardware
