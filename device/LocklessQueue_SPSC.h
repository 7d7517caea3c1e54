// A bounded ring for exactly one producer thread and one consumer thread, without locks.
//
// The producer fills the slot at the write index and then publishes the next write index;
// the consumer copies the slot at the read index out and then publishes the next read index.
// One slot always stays empty, so a ring of N slots holds at most N - 1 items.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

namespace Merovant {

template <typename T> class LocklessQueue_SPSC {
public:
  explicit LocklessQueue_SPSC(uint16_t slots)
      : m_slots(slots < 2 ? 2 : slots), m_ring(new T[m_slots]) {}
  LocklessQueue_SPSC(const LocklessQueue_SPSC&) = delete;
  LocklessQueue_SPSC& operator=(const LocklessQueue_SPSC&) = delete;

  // Producer only. False, with the item untouched, when the ring is full.
  bool push(T&& item) {
    const uint16_t write = m_write.load();
    const uint16_t next = advance(write);
    if (next == m_read.load()) return false;
    m_ring[write] = std::move(item);
    m_write.store(next);
    return true;
  }

  // Consumer only. False when the ring is empty.
  bool pop(T& item) {
    const uint16_t read = m_read.load();
    if (read == m_write.load()) return false;
    item = std::move(m_ring[read]);
    m_ring[read] = T();
    m_read.store(advance(read));
    return true;
  }

  // Either side; a snapshot.
  bool empty() const { return m_read.load() == m_write.load(); }
  size_t capacity() const { return m_slots - 1u; }

private:
  uint16_t advance(uint16_t index) const {
    return static_cast<uint16_t>(index + 1u == m_slots ? 0u : index + 1u);
  }

  const uint16_t m_slots;
  std::unique_ptr<T[]> m_ring;
  std::atomic<uint16_t> m_write{0};
  std::atomic<uint16_t> m_read{0};
};

} // namespace Merovant
