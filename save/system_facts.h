#ifndef SAVE_SYSTEM_FACTS_H
#define SAVE_SYSTEM_FACTS_H

#include <optional>
#include <utility>
#include <vector>

#include "rules.h"

// The facts that the rules ask for, from this process and the system: each
// looked up the first time it is asked, and kept for the look that made the
// object.
class SystemFacts : public Facts {
public:
    uid_t user() const override;
    int level(Protection protection) const override;
    bool actsAsAnyOwner() const override;
    bool mapsUser(uid_t id) const override;
    bool mapsGroup(gid_t id) const override;

private:
    // A map of ids, as /proc/self/uid_map and gid_map hold them: ranges
    // (first id inside, count).
    using IdMap = std::vector<std::pair<unsigned, unsigned>>;
    static bool maps(const IdMap& map, unsigned id);

    mutable std::optional<uid_t> user_;
    mutable std::optional<int> levels_[3];
    mutable std::optional<bool> actsAsAnyOwner_;
    mutable std::optional<IdMap> users_;
    mutable std::optional<IdMap> groups_;
};

#endif
