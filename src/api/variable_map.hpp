// The cluster variables of one template: variable name to the value's raw JSON.
// Ordered, so that anything iterating it is deterministic.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <memory_resource>
#include <new>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "util/error.hpp"
#include "util/json.hpp"

namespace orlan {

// The order of std::less<> on texts, with the first bytes compared in line:
// most names and memo keys differ there, and a library call for each step of
// a look-up cost more than the comparison itself.
struct NameLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept {
    if (!a.empty() && !b.empty() && a.front() != b.front()) {
      return static_cast<unsigned char>(a.front()) < static_cast<unsigned char>(b.front());
    }
    return a < b;
  }
};

// One variable's value as raw JSON: a text of its own, or a reference into a
// parsed request whose text is written when first asked for (the request must
// outlive the value). Copies share the text and a memo of what has been computed
// from it, so that a value met in several maps of one request is parsed and
// decoded once. The memo is a pure cache of the request's own data: each entry
// is made from the value (and what its key names) alone, it is replaced with
// the value on assignment, and it goes with the request's maps: nothing in it
// outlives the request. Not for use by several threads at once (one request is
// handled by one thread).
class VariableValue {
 public:
  VariableValue() : VariableValue(std::string()) {}
  VariableValue(std::string text);                                            // NOLINT: a text is a value
  VariableValue(const char* text) : VariableValue(std::string(text)) {}       // NOLINT
  VariableValue(std::string_view text) : VariableValue(std::string(text)) {}  // NOLINT
  // A value of a parsed request; its memo is kept in `memo_memory` (the
  // request's, which must outlive the value), or on the heap when null.
  explicit VariableValue(const json::value& raw, std::pmr::memory_resource* memo_memory = nullptr);
  // A text whose parsed value the caller already has: parsed == ParseJson(text).
  VariableValue(std::string text, json::value parsed);
  // A value made in the request (a merged builtin): its text is written when
  // first asked for. Its memo as above.
  static VariableValue FromParsed(json::value parsed, std::pmr::memory_resource* memo_memory = nullptr);

  const std::string& Text() const;
  operator const std::string&() const { return Text(); }  // NOLINT: read as its text
  // Whether Text() is the compact serialization of the parsed value (a value
  // of a parsed request, or one made from a parsed value), so that what the
  // text holds can be read from the parsed value without writing the text.
  bool TextIsSerialized() const { return state_->serialized; }

  // The parsed value, or the parser's error; parsed once. A value of the
  // parsed request is that value itself: nothing is copied or parsed.
  Result<const json::value*> Parsed() const;

  // Read as its text. Friends found only through a VariableValue argument: as
  // free functions they would also take any text, made into a value (a copy
  // and a shared state) for a comparison of two plain texts.
  friend bool operator==(const VariableValue& a, std::string_view b) { return std::string_view(a.Text()) == b; }
  friend std::string operator+(std::string_view a, const VariableValue& b) { return std::string(a) + b.Text(); }
  friend std::ostream& operator<<(std::ostream& os, const VariableValue& v) { return os << v.Text(); }

  // The result stored under `key`, computed by `compute()` the first time.
  // `compute` must read nothing but this value and what `key` names. A key
  // stands for one type of result; asking it for another is a logic_error.
  template <class R, class Compute>
  const R& Memo(std::string_view key, Compute&& compute) const {
    Memos& memo = state_->memo;
    auto it = memo.find(key);
    if (it == memo.end()) {
      std::pmr::memory_resource* memory = memo.get_allocator().resource();
      void* room = memory->allocate(sizeof(R), alignof(R));
      R* made = nullptr;
      try {
        made = ::new (room) R(compute());
      } catch (...) {
        memory->deallocate(room, sizeof(R), alignof(R));
        throw;
      }
      it = memo.emplace(key, Kept{made, &typeid(R), &Destroy<R>}).first;
    }
    const Kept& kept = it->second;
    if (kept.type != &typeid(R) && *kept.type != typeid(R)) throw std::logic_error("memo key asked for another type");
    return *static_cast<const R*>(kept.object);
  }

 private:
  // One result, in the memo's memory.
  struct Kept {
    void* object;
    const std::type_info* type;
    void (*destroy)(void* object, std::pmr::memory_resource* memory);
  };
  template <class R>
  static void Destroy(void* object, std::pmr::memory_resource* memory) {
    static_cast<R*>(object)->~R();
    memory->deallocate(object, sizeof(R), alignof(R));
  }
  using Memos = std::pmr::map<std::pmr::string, Kept, NameLess>;

  struct State {
    explicit State(std::pmr::memory_resource* memo_memory)
        : memo(memo_memory != nullptr ? memo_memory : std::pmr::new_delete_resource()) {}
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
      for (auto& [key, kept] : memo) kept.destroy(kept.object, memo.get_allocator().resource());
    }
    const json::value* raw = nullptr;
    bool serialized = false;
    std::optional<std::string> text;
    std::optional<Result<json::value>> parsed;
    Memos memo;
  };
  std::shared_ptr<State> state_;
};

// Results computed from several variables of one map, kept with the map (see
// VariableMap::Memo). A copy of the map starts without them; a change to the
// map drops them.
class MapMemo {
 public:
  MapMemo() = default;
  MapMemo(const MapMemo&) {}
  MapMemo& operator=(const MapMemo&) {
    clear();
    return *this;
  }
  MapMemo(MapMemo&&) noexcept = default;
  MapMemo& operator=(MapMemo&&) noexcept = default;
  ~MapMemo() = default;

  void clear() { entries_.clear(); }

  template <class R, class Compute>
  const R& Get(std::string_view key, Compute&& compute) {
    for (const Entry& entry : entries_) {
      if (entry.key != key) continue;
      if (*entry.type != typeid(R)) throw std::logic_error("memo key asked for another type");
      return *static_cast<const R*>(entry.value.get());
    }
    std::shared_ptr<const R> made = std::make_shared<const R>(compute());
    const R& result = *made;
    entries_.push_back(Entry{std::string(key), std::move(made), &typeid(R)});
    return result;
  }

 private:
  struct Entry {
    std::string key;
    std::shared_ptr<const void> value;
    const std::type_info* type;
  };
  std::vector<Entry> entries_;  // a few per map: looked through in turn
};

// Name -> value, ordered by name. A map may lie over a base map (an item's
// variables over its request's): a name it holds itself hides the base's, and
// looking up or iterating reads both without copying the base. The base must
// outlive the map and stay unchanged while it does; changing a map that lies
// over a base first makes it a plain map (the base's entries copied in).
class VariableMap {
 public:
  using Map = std::map<std::string, VariableValue, NameLess>;
  using key_type = std::string;
  using mapped_type = VariableValue;
  using value_type = Map::value_type;

  // The entries of both maps in name order, the map's own over the base's.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = VariableMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = const value_type*;
    using reference = const value_type&;

    const_iterator() = default;
    reference operator*() const { return OwnFirst() ? *own_ : *base_; }
    pointer operator->() const { return &**this; }
    const_iterator& operator++() {
      if (OwnFirst()) {
        ++own_;
      } else {
        ++base_;
      }
      SkipHidden();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) {
      return a.own_ == b.own_ && a.base_ == b.base_;
    }

   private:
    friend class VariableMap;
    const_iterator(Map::const_iterator own, Map::const_iterator own_end, Map::const_iterator base,
                   Map::const_iterator base_end)
        : own_(own), own_end_(own_end), base_(base), base_end_(base_end) {
      SkipHidden();
    }
    bool OwnFirst() const {
      return base_ == base_end_ || (own_ != own_end_ && !NameLess()(base_->first, own_->first));
    }
    // A base entry under an own entry of the same name is not shown.
    void SkipHidden() {
      if (own_ != own_end_ && base_ != base_end_ && base_->first == own_->first) ++base_;
    }
    Map::const_iterator own_, own_end_, base_, base_end_;
  };
  using iterator = const_iterator;

  VariableMap() = default;
  VariableMap(std::initializer_list<value_type> entries) : own_(entries) {}
  explicit VariableMap(Map entries) : own_(std::move(entries)) {}
  // `own` over `base` (which must outlive the map); a base that lies over
  // another map is read through it.
  VariableMap(const VariableMap& base, Map own);
  VariableMap(const VariableMap& other) = default;
  VariableMap(VariableMap&& other) noexcept = default;
  VariableMap& operator=(const VariableMap& other) = default;
  VariableMap& operator=(VariableMap&& other) noexcept = default;

  // The result stored under `key`, computed by `compute()` the first time: a
  // decision made from several variables that several patches of one item
  // take. `compute` must read nothing but this map (so that the result is the
  // one any patch would compute from it); it goes with the map, and a change
  // to the map drops it. A key stands for one type of result.
  template <class R, class Compute>
  const R& Memo(std::string_view key, Compute&& compute) const {
    return memo_.Get<R>(key, std::forward<Compute>(compute));
  }

  // The value stored under `name`, or nullptr.
  const VariableValue* Lookup(std::string_view name) const {
    if (auto it = own_.find(name); it != own_.end()) return &it->second;
    if (base_ != nullptr) {
      if (auto it = base_->find(name); it != base_->end()) return &it->second;
    }
    return nullptr;
  }

  const_iterator begin() const { return {own_.begin(), own_.end(), BaseMap().begin(), BaseMap().end()}; }
  const_iterator end() const { return {own_.end(), own_.end(), BaseMap().end(), BaseMap().end()}; }
  const_iterator find(std::string_view name) const;
  bool contains(std::string_view name) const { return Lookup(name) != nullptr; }
  std::size_t count(std::string_view name) const { return contains(name) ? 1 : 0; }
  const VariableValue& at(std::string_view name) const;
  std::size_t size() const;
  bool empty() const { return own_.empty() && BaseMap().empty(); }

  VariableValue& operator[](const std::string& name) { return Own()[name]; }
  template <class V>
  void insert_or_assign(const std::string& name, V&& value) {
    Own().insert_or_assign(name, std::forward<V>(value));
  }
  template <class... Args>
  std::pair<const_iterator, bool> emplace(Args&&... args) {
    auto [it, inserted] = Own().emplace(std::forward<Args>(args)...);
    return {const_iterator(it, own_.end(), Empty().end(), Empty().end()), inserted};
  }
  std::size_t erase(std::string_view name);
  void clear() {
    own_.clear();
    base_ = nullptr;
    memo_.clear();
  }

 private:
  static const Map& Empty();
  const Map& BaseMap() const { return base_ != nullptr ? *base_ : Empty(); }
  // The own entries, with the base's copied in first when there is a base.
  Map& Own();

  Map own_;
  const Map* base_ = nullptr;
  mutable MapMemo memo_;
};

}  // namespace orlan
