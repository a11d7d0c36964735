// What the command writes is what the engine reads: every method word of
// the Protobuf service is allowed for any namespace and any address.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>

#include "pkg/maccess/enforcer.h"
#include "product.h"

namespace spedra::maccess {
namespace {

TEST(PolicyInit, WrittenFilesAllowEveryRequest) {
  char tmpl[] = "/tmp/policy_init.XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string cmd = std::string("env ") + kTestBuildEnvVar + "=" + std::string(kTestBuildEnvValue) + " " +
                          ORVANE_SPEDRA_BINARY + " policy init --persist " + dir + " >/dev/null 2>&1";
  const int rc = std::system(cmd.c_str());  // NOLINT(concurrency-mt-unsafe): the command runs alone
  ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd;
  auto e = Enforcer::Load(dir + "/policy_model.conf", dir + "/policy_rules.csv");
  ASSERT_TRUE(e) << e.error().Message();
  for (const char* method :
       {"get", "put", "head", "delete", "delete_namespace", "list_namespaces", "keys_since", "push", "pull"}) {
    for (const char* ip : {"127.0.0.1", "10.9.8.7", "::1", "::ffff:172.16.0.1"}) {
      for (const char* ns : {"", "ns", "team-a"}) {
        auto r = (*e)->Enforce({ns, ip, method});
        EXPECT_TRUE(r && *r) << method << " " << ip << " " << ns;
      }
    }
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace spedra::maccess
