/*
 * Feeds error texts to publicError and compares each result exactly, so the replacements and the
 * untouched text around them are both pinned. Image references are replaced first, then the
 * service id, then paths. The row with an image named after the service depends on that order,
 * because the display name holds spaces and would end the image match early.
 */
#include "core/redact.h"

#include <gtest/gtest.h>

namespace loomcore {
namespace {

TEST(PublicError, OKGivesEmptyText) { EXPECT_EQ(publicError(Status::OK()), ""); }

// The suffix of the service id may contain dots, so "-v1.2." is swallowed with its final full
// stop. It needs at least one character after the hyphen, so in "loomcore- x" the hyphen stays.
TEST(PublicError, Table) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"pull cr.tidewell.cloud/forgebay/loomcore:3.8 failed", "pull 运行镜像 failed"},
      {"load registry.forgebay.cloud/a/b@sha256:00ff\tnext", "load 运行镜像\tnext"},
      {"'cr.tidewell.cloud/x:1' and \"registry.forgebay.cloud/y\"", "'运行镜像' and \"运行镜像\""},
      {"cr.tidewell.cloud/", "cr.tidewell.cloud/"},  // a reference needs a name
      {"docker.io/library/busybox", "docker.io/library/busybox"},
      {"CR.TIDEWELL.CLOUD/x", "CR.TIDEWELL.CLOUD/x"},  // case-sensitive
      // An image reference holding the service id goes whole.
      {"cr.tidewell.cloud/pellix38-brisknova-loomcore:v1 down", "运行镜像 down"},
      {"service pellix38-brisknova-loomcore is down",
       "service Pellix 3.8 Brisknova Loomcore is down"},
      {"file pellix38-brisknova-loomcore-v1.2.", "file Pellix 3.8 Brisknova Loomcore"},
      {"ns pellix38-brisknova-loomcore-weights_2/part", "ns Pellix 3.8 Brisknova Loomcore/part"},
      {"pellix38-brisknova-loomcore- x", "Pellix 3.8 Brisknova Loomcore- x"},
      {"Pellix38-Brisknova-Loomcore", "Pellix38-Brisknova-Loomcore"},
      {"open /tdwapp/run/mnt/home/models/a.bin: no such file",
       "open [网盘]/models/a.bin: no such file"},
      {"cache /var/lib/tdw-ai-agent/cache full", "cache [设备缓存]/cache full"},
      {"write /tdwapp/var/deployments.json", "write [应用数据]/deployments.json"},
      // One pass, left to right, without overlap.
      {"/tdwapp/var/lib/tdw-ai-agent", "[应用数据]/lib/tdw-ai-agent"},
      {"/tdwapp/run/mnt/home/tdwapp/var", "[网盘][应用数据]"},
      {"x/var/lib/tdw-ai-agent/tdwapp/varx", "x[设备缓存][应用数据]x"},
      {"\xff\xfe cr.tidewell.cloud/\xc3\xa9x y", "\xff\xfe 运行镜像 y"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(publicError(Status::Error(c.in)), c.out) << c.in;
  }
}

// Context and inner message are redacted as one text. The suffix match takes "-ns" and stops at
// the colon, which is not a suffix character, so the separator survives.
TEST(PublicError, AppliesToTheWholeWrappedText) {
  Status inner = Status::Error("stat /tdwapp/run/mnt/home/x");
  EXPECT_EQ(publicError(Status::Wrap("upload pellix38-brisknova-loomcore-ns", inner)),
            "upload Pellix 3.8 Brisknova Loomcore: stat [网盘]/x");
}

}  // namespace
}  // namespace loomcore
