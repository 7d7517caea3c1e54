// Shared pieces of the object model tests: a simulated module with personas behind a TCP
// listener, and Modules connected to it directly (no link server).
#pragma once

#include "device/Module.h"
#include "peers/simmodule/Persona.h"
#include "peers/simmodule/SimModule.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <chrono>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <thread>
#include <vector>

namespace devicetest {

using Merovant::Tessarine::aOrbitConfig;
using Merovant::Tessarine::Link;
using Merovant::Tessarine::Module;

constexpr uint32_t kSerial = 0x1234ABCD;

inline linkSpec tcpSpec(uint16_t port, uint32_t serial = kSerial) {
  linkSpec spec{};
  spec.type = LINKTYPE_TCPIP;
  spec.serial_num = serial;
  spec.t.ip.ip_address = htonl(INADDR_LOOPBACK);
  spec.t.ip.ip_port = port;
  return spec;
}

// A plain engine link, as the tool itself connects.
inline aOrbitConfig directConfig() {
  aOrbitConfig config;
  config.networkEnabled = false;
  config.fallbackEnabled = false;
  config.loopbackOnly = true;
  return config;
}

inline bool eventually(const std::function<bool()>& condition, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// One simulated module at address 4 with a persona, and a Module connected to it.
class SimFixture : public ::testing::Test {
protected:
  void SetUp() override {
    simmodule::Options options;
    options.address = 4;
    io = simmodule::Module::startTcp(options);
    ASSERT_TRUE(io);
    persona = std::make_shared<simmodule::Persona>(4, kSerial);
    simmodule::attachPersonas(*io, {persona});
    module.reset(new Module(0));
    ASSERT_EQ(module->setConfig(directConfig()), aErrNone);
    ASSERT_EQ(module->connectFromSpec(tcpSpec(io->port())), aErrNone);
    ASSERT_EQ(module->getModuleAddress(), 4);
  }
  void TearDown() override {
    module.reset();
    if (persona) persona->stopStreaming();
    io.reset();
  }

  Link& link() { return *module->getLink(); }

  std::unique_ptr<simmodule::Module> io;
  std::shared_ptr<simmodule::Persona> persona;
  std::unique_ptr<Module> module;
};

} // namespace devicetest
