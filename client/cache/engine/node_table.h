// NodeTable: the hash table under a cache engine's storages.
//
// A chained hash table of separately allocated nodes, so that a node keeps
// its address while it stays in the table (handles and the eviction list
// point at nodes), and a node taken out (`extract`) can be put back in under
// another key without a new allocation. Buckets are a power of two in number
// (a mask where a prime bucket count costs a division on every lookup) and a
// key's bucket is the low bits of its hash with the higher bits folded onto
// them by shifts to the right, so every bit of the hash counts: keys whose
// hashes differ only in their high bits (one inode's pages, ids handed out
// with a stride) still spread. A right shift never moves a bit up, so the
// keys of an aligned run (consecutive inode ids, as ids are handed out) fill
// one aligned run of buckets: looking up such neighbours reads neighbouring
// bucket lines, as a table with buckets in key order would.
// Each node keeps its key's full hash, so growing rehashes nothing and a
// lookup compares keys only when the hashes agree. A node also knows the
// link that points at it, so a node in hand leaves its chain without a walk
// (eviction takes nodes off the eviction list, not keys). The table grows (doubling)
// when it holds more entries than buckets; it never shrinks.
//
// Thread safety: none; the engine's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <utility>

namespace tamsel_client::cache::engine::storage {

template <typename K, typename M, typename Hash = std::hash<K>>
class NodeTable {
 public:
  // A key and its mapped value; `first` and `second`, as in a map's nodes.
  // The links and the hash come first, so a lookup that passes a node by
  // reads the cache line that also holds the start of its key.
  struct Node {
   private:
    friend class NodeTable;
    Node(K key, M mapped) : first(std::move(key)), second(std::move(mapped)) {}
    std::size_t hash_ = 0;
    Node* next_ = nullptr;
    Node** pprev_ = nullptr;  // the link that points at this node

   public:
    K first;
    M second;
  };

  // Owns a node out of any table; empty when it owns none.
  class NodeHandle {
   public:
    NodeHandle() = default;
    NodeHandle(NodeHandle&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    NodeHandle& operator=(NodeHandle&& other) noexcept {
      if (this != &other) {
        delete node_;
        node_ = std::exchange(other.node_, nullptr);
      }
      return *this;
    }
    NodeHandle(const NodeHandle&) = delete;
    NodeHandle& operator=(const NodeHandle&) = delete;
    ~NodeHandle() { delete node_; }

    [[nodiscard]] bool empty() const noexcept { return node_ == nullptr; }
    explicit operator bool() const noexcept { return node_ != nullptr; }
    [[nodiscard]] K& key() const noexcept { return node_->first; }
    [[nodiscard]] M& mapped() const noexcept { return node_->second; }

   private:
    friend class NodeTable;
    explicit NodeHandle(Node* node) noexcept : node_(node) {}
    Node* release() noexcept { return std::exchange(node_, nullptr); }

    Node* node_ = nullptr;
  };

  template <bool Const>
  class Iterator {
    using TablePtr = std::conditional_t<Const, const NodeTable*, NodeTable*>;

   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Node;
    using difference_type = std::ptrdiff_t;
    using pointer = std::conditional_t<Const, const Node*, Node*>;
    using reference = std::conditional_t<Const, const Node&, Node&>;

    Iterator() = default;
    reference operator*() const { return *node_; }
    pointer operator->() const { return node_; }
    Iterator& operator++() {
      node_ = node_->next_ != nullptr ? node_->next_ : table_->first_from(bucket_ + 1, bucket_);
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const Iterator& a, const Iterator& b) { return a.node_ == b.node_; }

   private:
    friend class NodeTable;
    Iterator(TablePtr table, std::size_t bucket, Node* node) : table_(table), bucket_(bucket), node_(node) {}

    TablePtr table_ = nullptr;
    std::size_t bucket_ = 0;
    Node* node_ = nullptr;  // null at the end
  };
  using iterator = Iterator<false>;
  using const_iterator = Iterator<true>;

  NodeTable() = default;
  NodeTable(NodeTable&& other) noexcept
      : buckets_(std::move(other.buckets_)),
        bucket_count_(std::exchange(other.bucket_count_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  NodeTable& operator=(NodeTable&& other) noexcept {
    if (this != &other) {
      clear();
      buckets_ = std::move(other.buckets_);
      bucket_count_ = std::exchange(other.bucket_count_, 0);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  NodeTable(const NodeTable&) = delete;
  NodeTable& operator=(const NodeTable&) = delete;
  ~NodeTable() { clear(); }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  [[nodiscard]] Node* find(const K& key) const {
    if (size_ == 0) return nullptr;
    return find_hashed(key, Hash{}(key));
  }

  // The key's node, made with a default-constructed value when missing; and
  // whether it was made.
  std::pair<Node*, bool> try_emplace(const K& key) {
    const std::size_t hash = Hash{}(key);
    if (size_ != 0) {
      if (Node* found = find_hashed(key, hash)) return {found, false};
    }
    make_room();
    return {link(new Node(key, M{}), hash), true};
  }

  // Adds `mapped` under `key`, which has no node, in `spare` when given (a
  // node that left a table), else in a new node.
  Node& insert_new(const K& key, M mapped, NodeHandle spare = {}) {
    // Grown first, so that a failed allocation leaves the spare with its
    // handle.
    make_room();
    if (spare.empty()) return *link(new Node(key, std::move(mapped)), Hash{}(key));
    Node* node = spare.release();
    node->first = key;
    node->second = std::move(mapped);
    return *link(node, Hash{}(key));
  }

  // The key's node, out of the table; empty when the key has none.
  NodeHandle extract(const K& key) {
    Node* node = find(key);
    return node == nullptr ? NodeHandle() : extract(*node);
  }
  // `node`, which is in this table, out of it.
  NodeHandle extract(Node& node) noexcept {
    *node.pprev_ = node.next_;
    if (node.next_ != nullptr) node.next_->pprev_ = node.pprev_;
    node.next_ = nullptr;
    node.pprev_ = nullptr;
    --size_;
    return NodeHandle(&node);
  }

  // Removes the node `it` names; the iterator after it.
  iterator erase(iterator it) {
    iterator next = std::next(it);
    (void)extract(*it.node_);  // the handle frees the node
    return next;
  }

  iterator begin() {
    std::size_t bucket = 0;
    Node* first = first_from(0, bucket);
    return {this, bucket, first};
  }
  iterator end() { return {}; }
  const_iterator begin() const {
    std::size_t bucket = 0;
    Node* first = first_from(0, bucket);
    return {this, bucket, first};
  }
  const_iterator end() const { return {}; }

 private:
  static constexpr std::size_t MIN_BUCKETS = 8;

  [[nodiscard]] std::size_t bucket_count() const noexcept { return bucket_count_; }
  [[nodiscard]] std::size_t bucket_of(std::size_t hash) const noexcept { return bucket_in(hash, bucket_count_); }
  // `count` is a power of two.
  static std::size_t bucket_in(std::size_t hash, std::size_t count) noexcept {
    auto folded = static_cast<std::uint64_t>(hash);
    folded ^= folded >> 32;
    folded ^= folded >> 16;
    folded ^= folded >> 8;
    return static_cast<std::size_t>(folded & (count - 1));
  }

  Node* find_hashed(const K& key, std::size_t hash) const {
    for (Node* node = buckets_[bucket_of(hash)]; node != nullptr; node = node->next_) {
      if (node->hash_ == hash && node->first == key) return node;
    }
    return nullptr;
  }

  // Buckets for one more node, allocated before that node is made.
  void make_room() {
    if (size_ + 1 > bucket_count()) grow();
  }

  // Links a node whose key the table does not hold, after `make_room`.
  Node* link(Node* node, std::size_t hash) noexcept {
    node->hash_ = hash;
    push_front(buckets_[bucket_of(hash)], node);
    ++size_;
    return node;
  }

  static void push_front(Node*& head, Node* node) noexcept {
    node->next_ = head;
    if (head != nullptr) head->pprev_ = &node->next_;
    node->pprev_ = &head;
    head = node;
  }

  void grow() {
    const std::size_t count = bucket_count_ == 0 ? MIN_BUCKETS : bucket_count_ * 2;
    auto fresh = std::make_unique<Node*[]>(count);
    for (std::size_t b = 0, old = bucket_count(); b < old; ++b) {
      for (Node* node = buckets_[b]; node != nullptr;) {
        Node* next = node->next_;
        push_front(fresh[bucket_in(node->hash_, count)], node);
        node = next;
      }
    }
    buckets_ = std::move(fresh);
    bucket_count_ = count;
  }

  // The first node in bucket `from` or after it, noting its bucket in `bucket`.
  Node* first_from(std::size_t from, std::size_t& bucket) const {
    for (std::size_t b = from, count = bucket_count(); b < count; ++b) {
      if (buckets_[b] != nullptr) {
        bucket = b;
        return buckets_[b];
      }
    }
    return nullptr;
  }

  void clear() noexcept {
    for (std::size_t b = 0, count = bucket_count(); b < count; ++b) {
      for (Node* node = buckets_[b]; node != nullptr;) delete std::exchange(node, node->next_);
    }
    size_ = 0;
  }

  std::unique_ptr<Node*[]> buckets_;
  std::size_t bucket_count_ = 0;  // a power of two, or 0 before the first node
  std::size_t size_ = 0;
};

}  // namespace tamsel_client::cache::engine::storage
