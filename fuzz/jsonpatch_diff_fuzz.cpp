// The JSON Patch diff: for any two documents a and b, the operations of
// Diff(a, b), as the text a caller receives, turn a into b under a strict
// RFC 6902 applier; equal documents give no operation.
#include "support/fuzz.hpp"
#include "support/jsonpatch_apply.hpp"
#include "topologymutation/jsonpatch.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orlan;
  auto docs = fuzz::SplitJson(fuzz::AsText(data, size));
  if (!docs) return 0;
  const auto& [from, to] = *docs;
  if (!fuzz::NumbersRoundTrip(from) || !fuzz::NumbersRoundTrip(to)) return 0;

  json::array ops = topologymutation::Diff(from, to);
  std::string text = json::serialize(ops);
  auto applied = testing::ApplyPatchText(from, text);
  fuzz::Check(applied.has_value(), "the diff does not apply",
              (applied ? std::string() : applied.error().message()) + "\npatch: " + text);
  fuzz::Check(*applied == to, "the diff applied does not give the second document",
              "patch: " + text + "\ngot: " + json::serialize(*applied));

  fuzz::Check(topologymutation::Diff(to, to).empty(), "equal documents give operations");
  return 0;
}
