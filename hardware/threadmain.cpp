/*
 * Builds the running parts of the hardware service and takes them apart again. Each configured
 * device section is turned into a worker thread and entered in the context's registry; then come
 * the event socket, fed by callbacks on the context, and last the HTTP server. Stopping clears
 * those callbacks before the socket goes, and empties the registry before the device threads are
 * freed, because both hold plain pointers. VeshardMain hands the service host a daemon whose
 * factory makes the worker.
 */
#include "hardware/threadmain.h"

#include <map>
#include <stdexcept>

#include "framework/appversion.h"
#include "framework/inifile.h"
#include "framework/logger.h"
#include "hardware/devices/deviceprinter.h"
#include "hardware/devices/deviceprro.h"
#include "hardware/devices/devicescales.h"
#include "hardware/devices/devicescanner.h"
#include "hardware/veshardconfig.h"

namespace vesmer::hardware {

using framework::llDebug;
using framework::llError;
using framework::llInfo;
using framework::llWarn;
using framework::Logger;
using framework::SameText;

std::unique_ptr<TDeviceWorkerThread> CreateDeviceThread(const TDeviceConfig& config, TVeshardAppContext* context) {
  const std::string& type = config.Type;
  const std::string& subtype = config.Subtype;
  // Tested before the type, so "redirect" wins whatever the type is: "printer"/"redirect" gives a
  // redirect thread, not nullptr.
  if (SameText(subtype, "redirect")) return std::make_unique<TRedirectDeviceThread>(config, context);
  if (SameText(type, "scaner")) {
    if (SameText(subtype, "serial")) return std::make_unique<TSerialScannerThread>(config, context);
    if (SameText(subtype, "hid")) return std::make_unique<THidScannerThread>(config, context);
    if (SameText(subtype, "devfile")) return std::make_unique<THidrawScannerThread>(config, context);
    // The type matches only as spelled above, with one "n". "scaner"/"usb" ends here, while
    // "scanner"/"serial" falls through to the last return; both give nullptr.
    return nullptr;
  }
  if (SameText(type, "printer")) {
    if (SameText(subtype, "dummy")) return std::make_unique<TDummyPrinterThread>(config, context);
    if (SameText(subtype, "escpos")) return std::make_unique<TEscposPrinterThread>(config, context);
    return nullptr;
  }
  // For these two types the subtype does not affect the choice, unless it is "redirect", which was
  // taken above.
  if (SameText(type, "prro")) return std::make_unique<TPrroWorkerThread>(config, context);
  if (SameText(type, "scales")) return std::make_unique<TScalesWorkerThread>(config, context);
  return nullptr;
}

namespace {

// A free function, because the base constructor needs these texts before the derived object's own
// members exist.
framework::TServiceWorkerThread::TLines WorkerLines() {
  framework::TServiceWorkerThread::TLines lines;
  lines.Start = "Starting main worker thread";
  lines.StoppingApi = "Stopping HTTP server from main worker";
  lines.Terminated = "Main worker thread terminated cleanly.";
  lines.Destroyed = "Main worker thread destroyed";
  return lines;
}

}  // namespace

TDaemonWorkerThread::TDaemonWorkerThread() : TServiceWorkerThread(WorkerLines()) {}

TDaemonWorkerThread::~TDaemonWorkerThread() {
  // The thread uses the members below: it ends before they go.
  Terminate();
  WaitFor();
}

// Context() casts the base pointer to TVeshardAppContext without a check, so this must go on
// making that type or one derived from it.
std::unique_ptr<framework::TSharedAppContext> TDaemonWorkerThread::MakeContext() {
  return std::make_unique<TVeshardAppContext>();
}

void TDaemonWorkerThread::CreateParts() {
  CreateDeviceThreads();
  const TVeshardConfig& config = AppConfig();
  EventSocket = std::make_unique<TEventSocketServer>(Context(), config.EventSocketHost, config.EventSocketPort,
                                                     config.EventSocketEnabled, config.EventSocketPingIdle,
                                                     config.Whitelist);
  EventSocket->Start();
  // The callbacks keep this plain pointer and do not own the server, so they must be cleared
  // before EventSocket is reset, as StopParts does.
  TEventSocketServer* server = EventSocket.get();
  Context()->SetOnStatusChange([server](framework::TSharedAppContext* sender) { server->HandleStatusChange(sender); });
  Context()->SetOnScan([server](const std::string& device, const std::string& code) { server->HandleScan(device, code); });
  HttpServer = std::make_unique<THttpServerThread>(Context());
  // The server lets the handlers in progress finish when it stops: those
  // waiting on a device (a fiscal server, a scale) are let go first. The
  // device threads outlive the server.
  HttpServer->OnCancelWaits([this] {
    for (auto& d : DeviceThreads) d->CancelWaits();
  });
  // Started last, with the device list filled and the cancel hook set, so the first request
  // already finds the devices.
  HttpServer->Start();
}

void TDaemonWorkerThread::CreateDeviceThreads() {
  const std::vector<TDeviceConfig>& devices = AppConfig().Devices;
  Logger().LogFmt(llInfo, "Found %d devices in configuration to create.", static_cast<int>(devices.size()));

  // A name given to several sections: the last one wins, the others get no
  // thread (two threads could not share the name's registry entry).
  std::map<std::string, size_t> last;
  // Later sections overwrite earlier ones: for the names A, B, A the map holds A=2 and B=1, so the
  // loop below skips index 0.
  for (size_t i = 0; i < devices.size(); ++i) last[devices[i].Name] = i;

  for (size_t i = 0; i < devices.size(); ++i) {
    const TDeviceConfig& d = devices[i];
    if (last[d.Name] != i) {
      Logger().LogFmt(llWarn, "Duplicate device name %s: only the last section is used.", d.Name.c_str());
      continue;
    }
    Logger().LogFmt(llDebug, "Creating thread for device %s of type %s/%s", d.Name.c_str(), d.Type.c_str(),
                    d.Subtype.c_str());
    // Declared outside the try so that the object is still alive in the catch while its registry
    // entry is removed; it is destroyed when the iteration ends.
    std::unique_ptr<TDeviceWorkerThread> thread;
    try {
      thread = CreateDeviceThread(d, Context());
      if (!thread) {
        Logger().LogFmt(llWarn, "Unknown device type/subtype combination for %s: %s/%s. Skipping.", d.Name.c_str(),
                        d.Type.c_str(), d.Subtype.c_str());
        continue;
      }
      // The registry gets a plain pointer and ownership stays here. If Start throws, the catch
      // takes the entry out again.
      Context()->RegisterDevice(d.Name, thread.get());
      thread->Start();
    } catch (const std::exception& e) {
      // The device is listed as failed; the others and the service go on.
      Logger().LogFmt(llError, "Failed to create device %s: %s", d.Name.c_str(), e.what());
      Context()->UnregisterDevice(d.Name);
      // Comes after the unregistering, so that the failed entry, with the exception's text, takes
      // the name afresh.
      Context()->RegisterWorker(d.Name, DeviceAddressOf(d), d.Type, d.Subtype, framework::stError, e.what());
      continue;
    }
    DeviceThreads.push_back(std::move(thread));
  }
}

void TDaemonWorkerThread::StopApi() { EndApi(HttpServer); }

void TDaemonWorkerThread::StopParts() {
  Logger().Log(llInfo, "Stopping event socket server");
  // Context() is null when no context was made, and then there are no callbacks to clear.
  if (AppContext) {
    Context()->SetOnStatusChange(nullptr);
    Context()->SetOnScan(nullptr);
  }
  EventSocket.reset();  // stops the thread, says goodbye to the clients
  Logger().Log(llInfo, "Terminating all device threads...");
  // All threads are told to end before any is waited for, so they wind down side by side: three
  // that need 2 s each take about 2 s, not 6.
  for (auto& d : DeviceThreads) d->Terminate();
  Logger().Log(llInfo, "Waiting for all device threads to stop...");
  for (auto& d : DeviceThreads) d->WaitFor();
  Logger().Log(llInfo, "Freeing device thread objects...");
  // The registry's pointers go while the threads they point to still exist.
  if (AppContext) Context()->ClearDevices();
  for (auto& d : DeviceThreads) FreePart(d);
  DeviceThreads.clear();
}

const platform::TServiceDefinition TVeshardDaemon::kDefinition{
    "veshard", "Veshard Daemon", "A service to provide hardware access for Vesmer applications", false};

TVeshardDaemon::TVeshardDaemon()
    : TWorkerDaemon(
          "Veshard", [] { return std::make_unique<TDaemonWorkerThread>(); }, "Starting Veshard Daemon") {}

int VeshardMain(int argc, char** argv) {
  TVeshardDaemon daemon;
  return framework::ServiceMain(argc, argv, TVeshardDaemon::kDefinition, daemon, [] {
    // The log path comes from the configuration, so that must be loaded by the time this callback
    // runs. The start line follows InitLogger in order to reach that log.
    framework::InitLogger(AppConfig().LogFile);
    Logger().LogFmt(llInfo, "Starting %s version %s", "veshard", framework::AppVersion().c_str());
  });
}

}  // namespace vesmer::hardware
