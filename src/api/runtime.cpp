/*
 * Decodes hook request bodies from parsed JSON into records and encodes response records as JSON
 * text. Decoded requests keep pointers into the parsed body for templates and variable values, so
 * the body has to outlive them. A patch answer collects items through AddItem, either as kept
 * records or, when its encoder is set, as finished text in memory pieces; Encode then writes the
 * kept records first and the finished text after them. Encoding an rvalue answer frees those
 * pieces as it copies them, so its encoded items can be written only once.
 */
#include "api/runtime.hpp"

#include <fmt/format.h>
#include <sys/mman.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <new>

#include "api/codec.hpp"
#include "util/base64.hpp"

namespace orlan::runtime {
namespace {

Error TypeError(const json::value& v, std::string_view go_type, std::string_view field) {
  return api::CannotUnmarshal(v, field, go_type);
}

// Reads an optional string member; null reads as absent. The field an error
// names is `field` followed by `field_suffix` (joined only for an error).
Status ReadString(const json::object& o, std::string_view key, std::string& out, std::string_view field,
                  std::string_view field_suffix = {}) {
  auto it = o.find(key);
  // Leaves `out` as it was, so an absent or null member keeps the record's default.
  if (it == o.end() || it->value().is_null()) return Ok();
  if (!it->value().is_string()) {
    return Fail(TypeError(it->value(), "string", std::string(field).append(field_suffix)));
  }
  out = std::string(it->value().get_string());
  return Ok();
}

Status ReadSettings(const json::object& o, Settings& out) {
  auto it = o.find("settings");
  if (it == o.end() || it->value().is_null()) return Ok();
  if (!it->value().is_object()) return Fail(TypeError(it->value(), "map[string]string", "settings"));
  for (const auto& kv : it->value().get_object()) {
    if (kv.value().is_null()) {
      // A null setting keeps its key with an empty value, so it still differs from a setting that
      // was not sent.
      out[std::string(kv.key())] = "";
      continue;
    }
    if (!kv.value().is_string()) return Fail(TypeError(kv.value(), "string", "settings"));
    out[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  return Ok();
}

Status ReadVariables(const json::object& o, std::vector<Variable>& out, std::string_view field) {
  auto it = o.find("variables");
  if (it == o.end() || it->value().is_null()) return Ok();
  if (!it->value().is_array()) return Fail(TypeError(it->value(), "[]v1alpha1.Variable", field));
  for (const auto& e : it->value().get_array()) {
    if (e.is_null()) {
      // A null element becomes an empty variable instead of being dropped, so the list keeps the
      // length and positions it was sent with.
      out.emplace_back();
      continue;
    }
    if (!e.is_object()) return Fail(TypeError(e, "v1alpha1.Variable", field));
    Variable var;
    if (auto s = ReadString(e.get_object(), "name", var.name, field, ".name"); !s) return s;
    // An explicit null still sets `raw`, and VariableText then gives the text null; with no value
    // member `raw` stays a null pointer and the text is empty.
    if (auto vit = e.get_object().find("value"); vit != e.get_object().end()) {
      var.raw = &vit->value();
    }
    out.push_back(std::move(var));
  }
  return Ok();
}

// Sets `st` only when it returns null, so callers read the error only in that case.
const json::object* RootObject(const json::value& body, Status& st) {
  if (body.is_object()) return &body.get_object();
  st = Fail(api::CannotUnmarshal(body, "", "struct"));
  return nullptr;
}

// The members every response record starts with; message only when set.
json::object Common(std::string_view kind, std::string_view status, std::string_view message) {
  json::object o{{"apiVersion", kAPIVersion}, {"kind", kind}, {"status", status}};
  if (!message.empty()) o.emplace("message", message);
  return o;
}

// An item's text up to its patch, as the serializer writes the record
// {uid, patchType, patch}.
void AppendItemHead(std::string& out, std::string_view uid, std::string_view patch_type) {
  // Ends inside the opened patch string: base64 text needs no JSON escaping, so callers write it
  // raw and close the string with kItemTail.
  out += R"({"uid":)";
  AppendJsonString(out, uid);
  out += R"(,"patchType":)";
  AppendJsonString(out, patch_type);
  out += R"(,"patch":")";
}
constexpr std::string_view kItemTail = R"("})";

void AppendItem(std::string& out, const GeneratePatchesResponseItem& item) {
  AppendItemHead(out, item.uid, item.patchType);
  base64::Append(out, item.patch);
  out += kItemTail;
}

// The record up to the items: apiVersion, kind, status, and message when set.
void AppendHead(std::string& out, std::string_view kind, std::string_view status, std::string_view message) {
  // Keeps the member order of Common and leaves the object open; EncodeWith adds the items and the
  // closing brace.
  out += R"({"apiVersion":)";
  AppendJsonString(out, kAPIVersion);
  out += R"(,"kind":)";
  AppendJsonString(out, kind);
  out += R"(,"status":)";
  AppendJsonString(out, status);
  if (!message.empty()) {
    out += R"(,"message":)";
    AppendJsonString(out, message);
  }
}

// Pieces of at least this size are mapped for the encoded items.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// The heap piece: large enough for the answer of a usual request (about 50 KB
// for seven templates), small enough for the allocator to keep and reuse.
constexpr std::size_t kHeapPieceBytes = std::size_t{128} << 10;

}  // namespace

Result<GeneratePatchesRequest> DecodeGeneratePatchesRequest(const json::value& body) {
  Status st;
  const json::object* root = RootObject(body, st);
  if (root == nullptr) return Fail(st.error());
  GeneratePatchesRequest req;
  if (auto s = ReadSettings(*root, req.settings); !s) return Fail(s.error());
  if (auto s = ReadVariables(*root, req.variables, "GeneratePatchesRequest.variables"); !s) return Fail(s.error());
  auto it = root->find("items");
  // Missing or null items give a request with an empty list, not an error.
  if (it == root->end() || it->value().is_null()) return req;
  if (!it->value().is_array()) {
    return Fail(TypeError(it->value(), "[]v1alpha1.GeneratePatchesRequestItem", "GeneratePatchesRequest.items"));
  }
  req.items.reserve(it->value().get_array().size());
  for (const auto& e : it->value().get_array()) {
    GeneratePatchesRequestItem item;
    if (e.is_null()) {
      // As with variables, a null element stays in the list as an empty item.
      req.items.push_back(std::move(item));
      continue;
    }
    if (!e.is_object())
      return Fail(TypeError(e, "v1alpha1.GeneratePatchesRequestItem", "GeneratePatchesRequest.items"));
    const auto& o = e.get_object();
    if (auto s = ReadString(o, "uid", item.uid, "GeneratePatchesRequestItem.uid"); !s) return Fail(s.error());
    if (auto h = o.find("holderReference"); h != o.end() && !h->value().is_null()) {
      if (!h->value().is_object()) {
        return Fail(TypeError(h->value(), "v1alpha1.HolderReference", "GeneratePatchesRequestItem.holderReference"));
      }
      const auto& ho = h->value().get_object();
      auto& ref = item.holderReference;
      // The first pair spells out its type because the element type of the braced list is deduced
      // from it alone. The key doubles as the error suffix, so a numeric kind is reported as
      // GeneratePatchesRequestItem.holderReference.kind.
      for (auto [key, dst] : {std::pair<std::string_view, std::string*>{"apiVersion", &ref.apiVersion},
                              {"kind", &ref.kind},
                              {"namespace", &ref.namespace_},
                              {"name", &ref.name},
                              {"fieldPath", &ref.fieldPath}}) {
        if (auto s = ReadString(ho, key, *dst, "GeneratePatchesRequestItem.holderReference.", key); !s) {
          return Fail(s.error());
        }
      }
    }
    // The pointer is null only when the member is absent; an explicit JSON null gives a pointer to
    // a null value, so readers have to handle both.
    if (auto ob = o.find("object"); ob != o.end()) item.object = &ob->value();
    if (auto s = ReadVariables(o, item.variables, "GeneratePatchesRequestItem.variables"); !s) return Fail(s.error());
    req.items.push_back(std::move(item));
  }
  return req;
}

Result<DiscoverVariablesRequest> DecodeDiscoverVariablesRequest(const json::value& body) {
  Status st;
  const json::object* root = RootObject(body, st);
  if (root == nullptr) return Fail(st.error());
  DiscoverVariablesRequest req;
  if (auto s = ReadSettings(*root, req.settings); !s) return Fail(s.error());
  return req;
}

Result<ValidateTopologyRequest> DecodeValidateTopologyRequest(const json::value& body) {
  Status st;
  // No member is read; the body only has to be a JSON object.
  if (RootObject(body, st) == nullptr) return Fail(st.error());
  return ValidateTopologyRequest{};
}

// `raw` wins over `value` whenever it is set, and the text is serialized anew on each call.
std::string VariableText(const Variable& v) { return v.raw != nullptr ? json::serialize(*v.raw) : v.value; }

EncodedItems::EncodedItems(EncodedItems&& other) noexcept
    : pieces_(std::move(other.pieces_)), count_(other.count_), size_(other.size_) {
  // The counters are plain numbers that a move merely copies. Left as they were, the emptied
  // object would still report items, and Encode would write an items list for text it no longer
  // holds.
  other.pieces_.clear();
  other.count_ = 0;
  other.size_ = 0;
}

EncodedItems& EncodedItems::operator=(EncodedItems&& other) noexcept {
  // On self-assignment Clear would free the very pieces about to be taken.
  if (this != &other) {
    // A Piece has no destructor, so replacing the vector without this would lose the memory the
    // old pieces point to.
    Clear();
    pieces_ = std::move(other.pieces_);
    count_ = other.count_;
    size_ = other.size_;
    other.pieces_.clear();
    other.count_ = 0;
    other.size_ = 0;
  }
  return *this;
}

EncodedItems::~EncodedItems() { Clear(); }

// Does not change the piece, so the caller must drop it or clear its pointer afterwards. For a
// mapped piece `capacity` has to be the exact length that was mapped.
void EncodedItems::Free(const Piece& p) {
  if (p.mapped) {
    ::munmap(p.data, p.capacity);
  } else {
    delete[] p.data;
  }
}

void EncodedItems::Clear() {
  for (const Piece& p : pieces_) Free(p);
  pieces_.clear();
  count_ = 0;
  size_ = 0;
}

// Pieces after the first are mapped directly, so that they go back to the
// system when unmapped rather than staying in the allocator's free lists.
char* EncodedItems::Room(std::size_t n) {
  // Only the last piece is tried, which keeps the items in order; space left in earlier pieces
  // stays unused. The returned space is not reserved until Add raises `used`, so a second call
  // before that would hand out the same bytes.
  if (!pieces_.empty() && pieces_.back().capacity - pieces_.back().used >= n) {
    return pieces_.back().data + pieces_.back().used;
  }
  // A first item larger than the heap piece skips it and starts with a mapped one.
  if (pieces_.empty() && n <= kHeapPieceBytes) {
    pieces_.push_back({new char[kHeapPieceBytes], 0, kHeapPieceBytes, false});
    return pieces_.back().data;
  }
  const std::size_t page = 4096;
  // Rounds up to whole pages, with kPieceBytes as the minimum: 200,000 bytes round to 200,704 and
  // so get 1,048,576, while 1,048,577 bytes get 257 pages, 1,052,672 bytes.
  const std::size_t capacity = std::max(kPieceBytes, (n + page - 1) / page * page);
  // Makes room for the entry before mapping, so that the push_back below cannot throw and lose the
  // new mapping.
  pieces_.reserve(pieces_.size() + 1);
  void* p = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not a null pointer.
  if (p == MAP_FAILED) throw std::bad_alloc();
  pieces_.push_back({static_cast<char*>(p), 0, capacity, true});
  return pieces_.back().data;
}

// The patch's base64 is written once, straight into the piece.
void EncodedItems::Add(std::string_view uid, std::string_view patch_type, std::string_view patch,
                       std::string_view patch_base64) {
  std::string head;
  // The comma belongs to the later item, so the pieces can be joined as they are, even when an
  // item opens a new piece.
  if (count_ > 0) head += ',';
  AppendItemHead(head, uid, patch_type);
  // Given base64 is taken only if its length fits the patch; otherwise the patch is encoded here.
  // Only the length is compared, so the caller must pass the encoding of this same patch.
  const bool encoded = !patch_base64.empty() && patch_base64.size() == base64::EncodedSize(patch.size());
  // Has to equal the bytes written below, since both the space asked for and the growth of `used`
  // come from it.
  const std::size_t n = head.size() + base64::EncodedSize(patch.size()) + kItemTail.size();
  char* o = Room(n);
  std::memcpy(o, head.data(), head.size());
  if (encoded) {
    std::memcpy(o + head.size(), patch_base64.data(), patch_base64.size());
    o += head.size() + patch_base64.size();
  } else {
    o = base64::Write(o + head.size(), patch);
  }
  std::memcpy(o, kItemTail.data(), kItemTail.size());
  // The totals change only after the item is complete. If Room throws, the list is still as it was
  // before the call.
  pieces_.back().used += n;
  size_ += n;
  ++count_;
}

void EncodedItems::AppendTo(std::string& out) const {
  for (const Piece& p : pieces_) out.append(p.data, p.used);
}

void EncodedItems::Release(std::string& out) {
  for (Piece& p : pieces_) {
    // Frees each piece right after its copy, so the pieces shrink while the answer fills up.
    out.append(p.data, p.used);
    Free(p);
    // Should a later append throw, the destructor walks these pieces again; the cleared pointer
    // keeps it from freeing the same memory twice.
    p.data = nullptr;
  }
  pieces_.clear();
  count_ = 0;
  size_ = 0;
}

void AddItem(GeneratePatchesResponse& r, GeneratePatchesResponseItem item) {
  // Items added before `encoded` was set stay in `items` and come first in the answer.
  if (r.encoded) {
    r.encoded->Add(item);
  } else {
    r.items.push_back(std::move(item));
  }
}

void AddItem(GeneratePatchesResponse& r, std::string_view uid, std::string_view patch_type, const std::string& patch,
             std::string_view patch_base64) {
  if (r.encoded) {
    r.encoded->Add(uid, patch_type, patch, patch_base64);
  } else {
    // The given base64 is not kept here; AppendItem encodes the patch again when the answer is
    // written.
    r.items.push_back({std::string(uid), std::string(patch_type), patch});
  }
}

std::string PatchBase64(std::string_view patch) {
  std::string out;
  base64::Append(out, patch);
  return out;
}

namespace {

// The record with its items; `encoded` (the items after r.items) is appended by
// `append_encoded` so that the caller chooses between copying and releasing it.
template <class AppendEncoded>
std::string EncodeWith(const GeneratePatchesResponse& r, std::size_t encoded_count, std::size_t encoded_size,
                       AppendEncoded append_encoded) {
  std::string out;
  // Encoded items are counted exactly, while kept ones are not and may make the string grow. The
  // fixed text of a Success answer with items but no message takes 119 bytes, within the 128.
  out.reserve(128 + r.message.size() + encoded_size);
  AppendHead(out, "GeneratePatchesResponse", r.status, r.message);
  // With no items at all the member is left out rather than written as an empty list.
  if (!r.items.empty() || encoded_count > 0) {
    out += R"(,"items":[)";
    for (std::size_t i = 0; i < r.items.size(); ++i) {
      if (i > 0) out += ',';
      AppendItem(out, r.items[i]);
    }
    // The encoded text starts without a comma, because its first item was added at count zero, so
    // the two lists are joined here.
    if (!r.items.empty() && encoded_count > 0) out += ',';
    append_encoded(out);
    out += ']';
  }
  out += '}';
  return out;
}

}  // namespace

std::string Encode(const GeneratePatchesResponse& r) {
  const EncodedItems* e = r.encoded ? &*r.encoded : nullptr;
  return EncodeWith(r, e != nullptr ? e->count() : 0, e != nullptr ? e->size() : 0, [e](std::string& out) {
    if (e != nullptr) e->AppendTo(out);
  });
}

std::string Encode(GeneratePatchesResponse&& r) {
  // The counts are read as arguments before Release resets them. Afterwards `encoded` is still set
  // but holds no items.
  EncodedItems* e = r.encoded ? &*r.encoded : nullptr;
  return EncodeWith(r, e != nullptr ? e->count() : 0, e != nullptr ? e->size() : 0, [e](std::string& out) {
    if (e != nullptr) e->Release(out);
  });
}

std::string Encode(const DiscoverVariablesResponse& r) {
  std::string out = json::serialize(Common("DiscoverVariablesResponse", r.status, r.message));
  // Only the exact text [] counts as an empty list; any other text is inserted unparsed, so it
  // must be valid JSON.
  if (r.variables.empty() || r.variables == "[]") return out;
  // The list's text goes in as the last member, as serializing it there would write it.
  out.pop_back();
  // The closing brace is already removed here. The 16 extra bytes cover the 13 of the member's
  // name and punctuation and the brace put back at the end.
  out.reserve(out.size() + r.variables.size() + 16);
  out += R"(,"variables":)";
  out += r.variables;
  out += '}';
  return out;
}

std::string Encode(const ValidateTopologyResponse& r) {
  return json::serialize(Common("ValidateTopologyResponse", r.status, r.message));
}

std::string Encode(const DiscoveryResponse& r) {
  json::object o = Common("DiscoveryResponse", r.status, r.message);
  // Unlike the items of a patch answer, this list is written even when it is empty.
  json::array handlers;
  for (const auto& h : r.handlers) {
    handlers.emplace_back(
        json::object{{"name", h.name}, {"requestHook", json::object{{"apiVersion", kAPIVersion}, {"hook", h.hook}}}});
  }
  o.emplace("handlers", std::move(handlers));
  return json::serialize(o);
}

const std::vector<HookInfo>& HookCatalogue() {
  // Built once, on the first call, and never changed, so pointers to its entries stay valid until
  // the program exits.
  static const std::vector<HookInfo> hooks = {
      {"Discovery", "DiscoveryRequest", "DiscoveryResponse"},
      {"GeneratePatches", "GeneratePatchesRequest", "GeneratePatchesResponse"},
      {"ValidateTopology", "ValidateTopologyRequest", "ValidateTopologyResponse"},
      {"DiscoverVariables", "DiscoverVariablesRequest", "DiscoverVariablesResponse"},
      {"BeforeClusterCreate", "BeforeClusterCreateRequest", "BeforeClusterCreateResponse"},
      {"AfterControlPlaneInitialized", "AfterControlPlaneInitializedRequest", "AfterControlPlaneInitializedResponse"},
      {"BeforeClusterUpgrade", "BeforeClusterUpgradeRequest", "BeforeClusterUpgradeResponse"},
      {"AfterControlPlaneUpgrade", "AfterControlPlaneUpgradeRequest", "AfterControlPlaneUpgradeResponse"},
      {"AfterClusterUpgrade", "AfterClusterUpgradeRequest", "AfterClusterUpgradeResponse"},
      {"BeforeClusterDelete", "BeforeClusterDeleteRequest", "BeforeClusterDeleteResponse"},
  };
  return hooks;
}

// Compares names exactly, case included, and returns null for an unknown hook. The result points
// into the catalogue and is not the caller's to free.
const HookInfo* FindHook(std::string_view name) {
  for (const auto& h : HookCatalogue()) {
    if (h.name == name) return &h;
  }
  return nullptr;
}

}  // namespace orlan::runtime
