// A scratch data root (with its Tasks folder and the log in a file) for the services tests, and
// the 25 servers all pointed at one loopback port through the process-wide transport.
#pragma once
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "net/kovra_protocol.h"
#include "net/transport.h"
#include "runtime/data_root.h"
#include "runtime/log.h"
#include "runtime/task_registry.h"
#include "support/test_support.h"

namespace servicestest {

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    set_data_root(dir_.path());
    ::mkdir(dir_.sub("Tasks").c_str(), 0755);
    log_open(dir_.sub("main.log"));
  }
  void TearDown() override {
    if (transport_initialized()) transport_cleanup();
    log_close();
    set_data_root("");
  }
  // Every server at 127.0.0.1:<port> (server role: no discovery).
  void servers_at(int port) {
    std::string csv;
    for (int i = 0; i < kovra::kServerCount; ++i) csv += "127.0.0.1:" + std::to_string(port) + ",K\n";
    ASSERT_TRUE(testsupport::write_file(dir_.sub("kovra_ips.csv"), csv));
    ASSERT_EQ(transport_init(true), RC_OK);
  }
  TaskRecord task(const std::string& id) {
    TaskRecord r;
    EXPECT_EQ(task_read(id, &r), RC_OK) << id;
    return r;
  }
  std::string log_text() { return testsupport::read_file(dir_.sub("main.log")); }

  testsupport::TempDir dir_;
};

}  // namespace servicestest
