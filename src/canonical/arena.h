// Arena: a bump allocator that owns every value of one call. Memory is freed
// all at once when the arena goes; nothing allocated here has a destructor.
// Chunks grow geometrically so a document of n values costs O(log n) mallocs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <type_traits>
#include <vector>

namespace tw {

class Arena {
 public:
  Arena() = default;
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&&) = default;
  Arena& operator=(Arena&&) = default;

  void* allocate(std::size_t bytes, std::size_t align = alignof(std::max_align_t)) {
    std::uintptr_t p = (reinterpret_cast<std::uintptr_t>(cur_) + align - 1) & ~(align - 1);
    if (cur_ == nullptr || p + bytes > reinterpret_cast<std::uintptr_t>(end_)) return grow(bytes, align);
    cur_ = reinterpret_cast<char*>(p + bytes);
    return reinterpret_cast<void*>(p);
  }

  template <class T>
  T* make_array(std::size_t n) {
    static_assert(std::is_trivially_destructible_v<T>);
    if (n == 0) return nullptr;
    return static_cast<T*>(allocate(n * sizeof(T), alignof(T)));
  }

  // A copy of the bytes, owned by the arena. An empty copy still points at
  // storage, so that no memcpy or memcmp down the line sees a null pointer.
  std::string_view copy(std::string_view s) {
    if (s.empty()) return std::string_view("", 0);
    char* p = static_cast<char*>(allocate(s.size(), 1));
    std::memcpy(p, s.data(), s.size());
    return {p, s.size()};
  }

 private:
  void* grow(std::size_t bytes, std::size_t align) {
    std::size_t size = next_ < bytes + align ? bytes + align : next_;
    if (next_ < (std::size_t{1} << 26)) next_ *= 2;
    chunks_.emplace_back(new char[size]);
    cur_ = chunks_.back().get();
    end_ = cur_ + size;
    std::uintptr_t p = (reinterpret_cast<std::uintptr_t>(cur_) + align - 1) & ~(align - 1);
    cur_ = reinterpret_cast<char*>(p + bytes);
    return reinterpret_cast<void*>(p);
  }

  std::vector<std::unique_ptr<char[]>> chunks_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  std::size_t next_ = 4096;
};

}  // namespace tw
