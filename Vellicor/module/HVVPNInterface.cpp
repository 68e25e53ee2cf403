#include "Vellicor/module/HVVPNInterface.h"

#include <future>
#include <stdexcept>
#include <string>
#include <utility>

#include "Vellicor/module/StartSequence.h"
#include "Vellicor/plugin/StatusLink.h"
#include "platform/foundation/DebugOutput.h"
#include "platform/foundation/PlatformError.h"
#include "platform/foundation/Wipe.h"
#include "reactnative/CallOrder.h"

namespace Vellicor {

namespace {

using reactnative::JSValue;
using reactnative::MethodResultCallback;
using reactnative::MethodReturnType;

JSValue StatusObject(const platform::hstring& status, const platform::hstring& mac) {
  JSValue object = JSValue::object();
  object["status"] = platform::ToUtf8(status);
  object["mac"] = platform::ToUtf8(mac);
  return object;
}

// XML 1.0 has no U+0000, so the settings document cannot carry a text holding it: the text would
// be cut there and the plug-in would read another password (or host). The call is refused whole,
// before anything is stored, so the earlier settings stay.
void RefuseTextsTheDocumentCannotCarry(const TunnelSettings& settings) {
  const std::pair<const char*, const platform::hstring*> texts[] = {
      {"hostname", &settings.hostname}, {"port", &settings.port},   {"macAddress", &settings.macAddress},
      {"password", &settings.password}, {"route", &settings.route}, {"routeSubnet", &settings.routeSubnet}};
  for (const auto& [name, text] : texts) {
    if (text->find(u'\0') != platform::hstring::npos) {
      throw std::invalid_argument(std::string("setVPNParams: the ") + name +
                                  " holds the character U+0000, which the tunnel settings cannot carry; the settings are unchanged");
    }
  }
}

}  // namespace

std::shared_ptr<HVVPNInterface> HVVPNInterface::CreateAndRegister(reactnative::IReactModuleBuilder& builder) {
  auto module = std::make_shared<HVVPNInterface>();
  builder.SetEventEmitterName(kEventEmitterName);

  // Each delegate carries a count token: the host holds library code while it holds them.
  builder.AddMethod(u"setVPNParams", MethodReturnType::Void,
                    [module, counted = ObjectCountToken()](const JSValue& args, const MethodResultCallback&,
                                                           const MethodResultCallback&) {
                      static_cast<void>(counted);
                      module->SetVPNParams(args);
                    });
  builder.AddMethod(u"startVPN", MethodReturnType::Promise,
                    [module, counted = ObjectCountToken()](const JSValue&, const MethodResultCallback& resolve,
                                                           const MethodResultCallback& reject) {
                      static_cast<void>(counted);
                      module->StartVPN(resolve, reject);
                    });
  builder.AddMethod(u"stopVPN", MethodReturnType::Promise,
                    [module, counted = ObjectCountToken()](const JSValue&, const MethodResultCallback& resolve,
                                                           const MethodResultCallback& reject) {
                      static_cast<void>(counted);
                      module->StopVPN(reactnative::ReactPromise<bool>(resolve, reject));
                    });
  builder.AddMethod(u"getVPNConnectionType", MethodReturnType::Promise,
                    [module, counted = ObjectCountToken()](const JSValue&, const MethodResultCallback& resolve,
                                                           const MethodResultCallback& reject) {
                      static_cast<void>(counted);
                      module->GetVPNConnectionType(reactnative::ReactPromise<platform::hstring>(resolve, reject));
                    });
  builder.AddMethod(u"getVPNStatus", MethodReturnType::Promise,
                    [module, counted = ObjectCountToken()](const JSValue&, const MethodResultCallback& resolve,
                                                           const MethodResultCallback& reject) {
                      static_cast<void>(counted);
                      module->GetVPNStatus(ObjectPromise(resolve, reject));
                    });
  builder.AddInitializer([module, counted = ObjectCountToken()](const reactnative::ReactContext& context) {
    static_cast<void>(counted);
    module->Initialize(context);
  });
  return module;
}

void HVVPNInterface::Initialize(const reactnative::ReactContext& context) {
  {
    std::lock_guard lock(mutex_);
    context_ = context;
  }
  // The slot holds the instance weakly: once the host has released it, reports go nowhere.
  SetStatusCallback([weak = weak_from_this()](platform::hstring status, platform::hstring deviceIdentifier,
                                              platform::hstring connectionType) {
    if (auto self = weak.lock()) self->OnStatusReport(status, deviceIdentifier, connectionType);
  });
}

void HVVPNInterface::OnStatusReport(const platform::hstring& status, const platform::hstring& deviceIdentifier,
                                    const platform::hstring& connectionType) {
  std::lock_guard order(reportMutex_);
  ApplyReport(status, deviceIdentifier, connectionType);
}

void HVVPNInterface::ApplyReport(const platform::hstring& status, const platform::hstring& deviceIdentifier,
                                 const platform::hstring& connectionType) {
  platform::OutputDebugString(u"ZNK VPN State Change Callback\n");
  reactnative::ReactContext context;
  {
    std::lock_guard lock(mutex_);
    context = context_;
  }
  if (context) context.EmitJSEvent(kEventEmitterName, kStatusEventName, StatusObject(status, deviceIdentifier));

  std::lock_guard lock(mutex_);
  ++reports_;
  if (!connectionType.empty()) connectionType_ = connectionType;
  status_ = status;
}

void HVVPNInterface::ReportDisconnectedIfSilent(std::uint64_t reportsAtStart, const platform::hstring& macAddress) {
  std::lock_guard order(reportMutex_);
  {
    std::lock_guard lock(mutex_);
    if (reports_ != reportsAtStart || status_ != kStatusConnecting) return;
  }
  ApplyReport(platform::hstring(kStatusDisconnected), macAddress, u"");
}

HVVPNInterface::~HVVPNInterface() { platform::WipeString(settings_.password); }

void HVVPNInterface::SetVPNParams(const JSValue& args) {
  TunnelSettings settings;
  const platform::WipeOnExit wipe(settings.password);  // however the call ends (a refusal too)
  settings.hostname = reactnative::AsHString(reactnative::ArgAt(args, 0));
  settings.port = reactnative::AsHString(reactnative::ArgAt(args, 1));
  settings.macAddress = reactnative::AsHString(reactnative::ArgAt(args, 2));
  const JSValue& password = reactnative::ArgAt(args, 3);
  if (password.is_string()) {
    // Converted straight from the argument's text (no intermediate UTF-8 copy), which is then
    // wiped where it lies: nobody reads the argument array after the handler.
    auto& utf8 = const_cast<std::string&>(password.get_ref<const std::string&>());
    settings.password = platform::FromUtf8(utf8);
    platform::WipeString(utf8);
  } else {
    settings.password = reactnative::AsHString(password);
  }
  settings.route = reactnative::AsHString(reactnative::ArgAt(args, 4));
  settings.routeSubnet = reactnative::AsHString(reactnative::ArgAt(args, 5));
  settings.direct = reactnative::AsBoolean(reactnative::ArgAt(args, 6));
  RefuseTextsTheDocumentCannotCarry(settings);  // the host rejects the call with the message

  std::lock_guard lock(mutex_);
  // The replaced password is wiped before its buffer can change hands in the move.
  platform::WipeString(settings_.password);
  settings_ = std::move(settings);
}

void HVVPNInterface::StartVPN(const MethodResultCallback& resolve, const MethodResultCallback& reject) {
  platform::hstring macAddress;
  {
    // Test and claim in one step: of two overlapping calls only one starts.
    std::lock_guard lock(mutex_);
    if (status_ != kStatusDisconnected || starting_) {
      reactnative::ReactPromise<bool>(resolve, reject).Resolve(true);
      return;
    }
    starting_ = true;
    macAddress = settings_.macAddress;
  }

  // The claim ends just before the script learns the outcome: a start asked for as soon as this
  // promise settles must not find this one still running. A promise is settled exactly once (when
  // every copy is dropped unsettled it is rejected), so the claim always ends.
  auto endStart = [self = shared_from_this()](const MethodResultCallback& settle) {
    return [self, settle](const JSValue& value) {
      {
        std::lock_guard lock(self->mutex_);
        self->starting_ = false;
      }
      settle(value);
    };
  };
  const reactnative::ReactPromise<bool> promise(endStart(resolve), endStart(reject));

  // A stop request raised while no start was under way belongs to no tunnel: drop it, so that it
  // does not cancel the start the user asks for now. A stop raised from here on cancels this start.
  stopRequested.store(0);

  ReportStatus(platform::hstring(kStatusConnecting), macAddress, u"");
  std::uint64_t reportsAtStart = 0;
  {
    std::lock_guard lock(mutex_);
    reportsAtStart = reports_;
  }
  platform::OutputDebugString(u"ZNK Start VPN Call (MODULE!!!) ");

  // The ordered part is done: calls made after this one ("stopVPN") may run while the sequence
  // blocks this thread; they see the stop request cleared and the status "Connecting".
  reactnative::LetLaterCallsBegin();

  // The sequence runs on a thread of its own while this (the method's) thread waits for it.
  StartOutcome outcome;
  try {
    outcome = std::async(std::launch::async, [self = shared_from_this()] { return RunStartSteps(*self); }).get();
  } catch (...) {
    outcome.error = platform::MessageFromCaughtException();  // the thread could not be started
  }

  // A start that brought no tunnel up, and about which the plug-in has said nothing since
  // "Connecting" (it failed before the plug-in took over), must not leave "Connecting" behind:
  // every later start would be refused. Reported before the promise settles, so a script that
  // retries as soon as it learns the outcome finds the module ready.
  if (!outcome.tunnelUp) ReportDisconnectedIfSilent(reportsAtStart, macAddress);
  SettleStart(outcome, promise);
}

void HVVPNInterface::StopVPN(const reactnative::ReactPromise<bool>& promise) {
  stopRequested.store(1);
  promise.Resolve(true);
}

void HVVPNInterface::GetVPNConnectionType(const reactnative::ReactPromise<platform::hstring>& promise) {
  try {
    promise.Resolve(ConnectionType());
  } catch (const platform::PlatformError& error) {
    promise.Reject(error.message());
  }
}

void HVVPNInterface::GetVPNStatus(const ObjectPromise& promise) {
  try {
    platform::hstring status;
    platform::hstring mac;
    {
      std::lock_guard lock(mutex_);
      status = status_;
      mac = settings_.macAddress;
    }
    promise.Resolve(StatusObject(status, mac));
  } catch (const platform::PlatformError& error) {
    promise.Reject(error.message());
  }
}

TunnelSettings HVVPNInterface::Settings() const {
  std::lock_guard lock(mutex_);
  return settings_;
}

platform::hstring HVVPNInterface::Status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

platform::hstring HVVPNInterface::ConnectionType() const {
  std::lock_guard lock(mutex_);
  return connectionType_;
}

}  // namespace Vellicor
