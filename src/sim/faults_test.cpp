// Which request meets which fault: targets, skips, counts, sequences and
// several faults on one endpoint. Single-threaded, no sockets.
#include "sim/faults.h"

#include <gtest/gtest.h>

namespace loomcore::sim {
namespace {

// The kind and status met by each of a run of queries, "-" for none.
std::vector<std::string> meet(FaultBook& book, const std::vector<FaultQuery>& queries) {
  std::vector<std::string> out;
  for (const auto& q : queries) {
    // take uses up skips and counts, so the order of the queries is part of each expectation.
    auto f = book.take(q);
    out.push_back(!f ? "-" : f->kind == Fault::Kind::kStatus ? std::to_string(f->status) : "other");
  }
  return out;
}

// The three queries overlap in pairs: kA1 and kA2 share the user, kA1 and kB1 the device, kA2 and
// kB1 the image. Each kind of target therefore picks out a different subset.
const FaultQuery kA1{Endpoint::kImagesStatus, "a", "S1", R"({"image":"base:1","imageId":""})"};
const FaultQuery kA2{Endpoint::kImagesStatus, "a", "S2", R"({"image":"rt:1","imageId":""})"};
const FaultQuery kB1{Endpoint::kImagesStatus, "b", "S1", R"({"image":"rt:1","imageId":""})"};

TEST(FaultBook, TargetsSkipsAndCounts) {
  struct Case {
    const char* what;
    Fault fault;
    std::vector<FaultQuery> queries;
    // One entry per query, in the same order.
    std::vector<std::string> met;
  };
  // In the case "from the second on, of one device", the first kA1 uses up the skip, the two kA2
  // name another device and count for nothing, and kB1 is the second request for S1, so it meets
  // the 504.
  const Case cases[] = {
      {"any request", Fault::Status(500, "", 2), {kA1, kB1, kA2}, {"500", "500", "-"}},
      {"one user",
       Fault::Status(501, "").forUser("b"),
       {kA1, kB1, kA2, kB1},
       {"-", "501", "-", "501"}},
      {"one device", Fault::Status(502, "").forDevice("S2"), {kA1, kA2, kB1}, {"-", "502", "-"}},
      {"one image",
       Fault::Status(404, "").forImage("base:1"),
       {kA2, kA1, kB1, kA1},
       {"-", "404", "-", "404"}},
      {"only the third",
       Fault::Status(503, "", 1).startingAt(3),
       {kA1, kA1, kA1, kA1},
       {"-", "-", "503", "-"}},
      {"from the second on, of one device",
       Fault::Status(504, "").forDevice("S1").startingAt(2),
       {kA1, kA2, kA2, kB1, kA1},
       {"-", "-", "-", "504", "504"}},
      {"scripted",
       Fault::Sequence({Fault::Pass(), Fault::Status(200, "{}"), Fault::Hang()}),
       {kA1, kA1, kA1, kA1},
       {"-", "200", "other", "-"}},
      {"scripted for one device",
       Fault::Sequence({Fault::Status(201, ""), Fault::Status(202, "")}).forDevice("S2"),
       {kA1, kA2, kB1, kA2, kA2},
       {"-", "201", "-", "202", "-"}},
      {"other endpoints untouched",
       Fault::Status(500, ""),
       {FaultQuery{Endpoint::kDevices, "a", "", ""}},
       {"-"}},
  };
  for (const auto& c : cases) {
    // A fresh book per case, since skips and counts left over from one would shift the next.
    FaultBook book;
    book.set(Endpoint::kImagesStatus, c.fault);
    EXPECT_EQ(meet(book, c.queries), c.met) << c.what;
  }
}

TEST(FaultBook, SeveralFaultsOnOneEndpoint) {
  FaultBook book;
  book.add(Endpoint::kImagesStatus, Fault::Status(404, "", 1).forImage("base:1"));
  // startingAt(2) is a skip of 1, used up by the first kA1. kA2 does not match the image and meets
  // the 500; both faults are then spent, so the last query gets "-".
  book.add(Endpoint::kImagesStatus, Fault::Status(500, "", 1).startingAt(2));
  // The first request meets the 404 and is counted by the second fault too.
  EXPECT_EQ(meet(book, {kA1, kA2, kA1}), (std::vector<std::string>{"404", "500", "-"}));

  book.add(Endpoint::kImagesStatus, Fault::Status(500, ""));
  // The 500 added before has no limit, so if set left it in place the second query would give
  // "500" instead of "-".
  book.set(Endpoint::kImagesStatus, Fault::Status(502, "", 1));  // replaces
  EXPECT_EQ(meet(book, {kA1, kA1}), (std::vector<std::string>{"502", "-"}));
  book.add(Endpoint::kImagesStatus, Fault::Status(500, ""));
  book.clear(Endpoint::kImagesStatus);
  EXPECT_EQ(meet(book, {kA1}), (std::vector<std::string>{"-"}));
}

}  // namespace
}  // namespace loomcore::sim
