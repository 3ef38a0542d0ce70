#pragma once

#include <optional>
#include <utility>

namespace cn {

// Cached derived drawing data that is rebuilt only when the key of its
// input changes. A subclass says how to read the key (createState) and how
// to rebuild (makeUpdating); users call update() right before they read the
// derived data. The stored key is empty until the first successful rebuild,
// so the first update always rebuilds, whatever the key. makeUpdating runs
// before the key is stored: when it throws, the old key stays and the next
// update tries again. Not thread-safe; the drawing thread calls it.
template <typename State, typename Client>
class StateWatcher {
 public:
  virtual ~StateWatcher() = default;

  void update(Client client) {
    State state = createState(client);
    if (m_state && !(*m_state != state)) return;
    makeUpdating(client);
    m_state = std::move(state);
  }

  // Forgets the stored key: the next update rebuilds.
  void clearState() { m_state.reset(); }
  const std::optional<State>& storedState() const { return m_state; }

 protected:
  virtual void makeUpdating(Client client) = 0;
  virtual State createState(Client client) const = 0;

 private:
  std::optional<State> m_state;
};

}  // namespace cn
