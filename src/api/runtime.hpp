// Records of the Runtime SDK hook API hooks.runtime.cluster.x-k8s.io/v1alpha1
// that the extension reads and writes, with their JSON codec, and the hook
// catalogue.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/context.hpp"
#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan::runtime {

inline constexpr std::string_view kGroup = "hooks.runtime.cluster.x-k8s.io";
inline constexpr std::string_view kVersion = "v1alpha1";
inline constexpr std::string_view kAPIVersion = "hooks.runtime.cluster.x-k8s.io/v1alpha1";

inline constexpr std::string_view kStatusSuccess = "Success";
inline constexpr std::string_view kStatusFailure = "Failure";

using Settings = std::map<std::string, std::string, std::less<>>;

struct HolderReference {
  std::string apiVersion;
  std::string kind;
  std::string namespace_;
  std::string name;
  std::string fieldPath;
};

// One cluster variable: its name and its value as raw JSON text. A decoded
// request leaves `value` empty and points `raw` into the parsed body instead,
// so that the text is made only while the item that needs it is walked.
struct Variable {
  std::string name;
  std::string value;
  const json::value* raw = nullptr;
};

// The value's raw JSON text.
std::string VariableText(const Variable& v);

struct GeneratePatchesRequestItem {
  std::string uid;
  HolderReference holderReference;
  const json::value* object = nullptr;  // the template as sent; points into the parsed body
  std::vector<Variable> variables;
};

struct GeneratePatchesRequest {
  Settings settings;
  std::vector<Variable> variables;
  std::vector<GeneratePatchesRequestItem> items;
};

struct GeneratePatchesResponseItem {
  std::string uid;
  std::string patchType;  // "JSONPatch"
  std::string patch;      // the patch document's bytes; base64 in JSON
};

// The encoding of response items, built one item at a time: a large answer holds
// each patch once, as its final base64 text, instead of the patch, a JSON record
// of it and the record's encoding. The first piece comes from the heap (a usual
// answer fits in it, and the allocator keeps it for the next request); further
// pieces are mapped from the system, each returned as soon as it has been
// copied into the answer.
class EncodedItems {
 public:
  EncodedItems() = default;
  EncodedItems(EncodedItems&& other) noexcept;
  EncodedItems& operator=(EncodedItems&& other) noexcept;
  EncodedItems(const EncodedItems&) = delete;
  EncodedItems& operator=(const EncodedItems&) = delete;
  ~EncodedItems();

  void Add(const GeneratePatchesResponseItem& item) { Add(item.uid, item.patchType, item.patch); }
  // `patch_base64`, when given, is the patch in base64, written as it is.
  void Add(std::string_view uid, std::string_view patch_type, std::string_view patch,
           std::string_view patch_base64 = {});
  std::size_t count() const { return count_; }
  std::size_t size() const { return size_; }  // bytes of the items, commas included
  // Appends the items' text; Release also returns each piece once appended.
  void AppendTo(std::string& out) const;
  void Release(std::string& out);

 private:
  struct Piece {
    char* data;
    std::size_t used;
    std::size_t capacity;
    bool mapped;
  };
  static void Free(const Piece& p);
  char* Room(std::size_t n);
  void Clear();

  std::vector<Piece> pieces_;
  std::size_t count_ = 0;
  std::size_t size_ = 0;
};

struct GeneratePatchesResponse {
  std::string status;
  std::string message;
  std::vector<GeneratePatchesResponseItem> items;
  // When set, AddItem encodes items into it instead of keeping them in `items`.
  // The encoding lists `items` first, then these.
  std::optional<EncodedItems> encoded;
};

void AddItem(GeneratePatchesResponse& r, GeneratePatchesResponseItem item);
// The same, with the patch also in base64 (PatchBase64 of it), which encoded
// items copy; the patch itself is copied only into a kept record.
void AddItem(GeneratePatchesResponse& r, std::string_view uid, std::string_view patch_type, const std::string& patch,
             std::string_view patch_base64);
// A patch as an answer writes it: base64.
std::string PatchBase64(std::string_view patch);

struct DiscoverVariablesRequest {
  Settings settings;
};

struct DiscoverVariablesResponse {
  std::string status;
  std::string message;
  // The shared definition list as JSON text (an array); empty: none.
  std::string_view variables;
};

struct ValidateTopologyRequest {};

struct ValidateTopologyResponse {
  std::string status;
  std::string message;
};

struct DiscoveryHandler {
  std::string name;
  std::string hook;  // hook name, e.g. "GeneratePatches"
};

struct DiscoveryResponse {
  std::string status;
  std::string message;
  std::vector<DiscoveryHandler> handlers;
};

// Decoding a request record from a parsed body; members the record does not
// know are ignored, a member of the wrong JSON type is an error.
Result<GeneratePatchesRequest> DecodeGeneratePatchesRequest(const json::value& body);
Result<DiscoverVariablesRequest> DecodeDiscoverVariablesRequest(const json::value& body);
Result<ValidateTopologyRequest> DecodeValidateTopologyRequest(const json::value& body);

// Response encodings, carrying apiVersion and kind.
std::string Encode(const GeneratePatchesResponse& r);
// The same bytes, built in place of the encoded items as they are released.
std::string Encode(GeneratePatchesResponse&& r);
std::string Encode(const DiscoverVariablesResponse& r);
std::string Encode(const ValidateTopologyResponse& r);
std::string Encode(const DiscoveryResponse& r);

// The hooks of hooks.runtime.cluster.x-k8s.io/v1alpha1 with the kinds of their
// request and response records.
struct HookInfo {
  std::string_view name;
  std::string_view request_kind;
  std::string_view response_kind;
};
const std::vector<HookInfo>& HookCatalogue();
const HookInfo* FindHook(std::string_view name);

// What the server calls for one registered hook handler: `serve` takes the body
// and answers the encoded response record (decode errors included, as a
// "Failure" record); `failure` encodes a "Failure" record of the hook's response
// type with the given message (for bodies that cannot be read).
struct HookServe {
  std::string hook;
  std::function<std::string(const Context&, std::string_view body)> serve;
  std::function<std::string(std::string_view message)> failure;
};

}  // namespace orlan::runtime

// A holder reference as Go's %v writes the record: "{apiVersion kind namespace
// name fieldPath}".
template <>
struct fmt::formatter<orlan::runtime::HolderReference> : fmt::formatter<std::string_view> {
  auto format(const orlan::runtime::HolderReference& h, fmt::format_context& ctx) const {
    return fmt::format_to(ctx.out(), "{{{} {} {} {} {}}}", h.apiVersion, h.kind, h.namespace_, h.name, h.fieldPath);
  }
};
