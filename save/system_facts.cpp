#include "system_facts.h"

#include <fstream>

#include <fcntl.h>
#include <sys/fsuid.h>
#include <unistd.h>

#include "capabilities.h"
#include "descriptor.h"

namespace {

// The user that the system compares with the owners of files when it
// decides what this process may do to them: the effective one, unless the
// process chose another for the file system. Asking for an invalid id
// changes nothing and answers the current one; where a filter of system
// calls refuses the call, that is the effective one.
uid_t fileSystemUser()
{
    const int current = setfsuid(static_cast<uid_t>(-1));
    return current == -1 ? geteuid() : static_cast<uid_t>(current);
}

// The level of a protection, as /proc/sys/fs says. One that cannot be read
// (no /proc, as in a chroot or a small container) is taken as the
// strictest.
int protectionLevel(const char* setting)
{
    const Descriptor fd(open(setting, O_RDONLY | O_CLOEXEC));
    char level = '2';
    if (fd.get() < 0 || read(fd.get(), &level, 1) != 1 || level < '0' || level > '2')
        return 2;
    return level - '0';
}

} // namespace

uid_t SystemFacts::user() const
{
    if (!user_)
        user_ = fileSystemUser();
    return *user_;
}

int SystemFacts::level(Protection protection) const
{
    static const char* const kSettings[] = {"/proc/sys/fs/protected_symlinks", "/proc/sys/fs/protected_regular",
                                            "/proc/sys/fs/protected_fifos"};
    std::optional<int>& level = levels_[static_cast<int>(protection)];
    if (!level)
        level = protectionLevel(kSettings[static_cast<int>(protection)]);
    return *level;
}

bool SystemFacts::actsAsAnyOwner() const
{
    if (!actsAsAnyOwner_)
        actsAsAnyOwner_ = hasCapability(CAP_FOWNER);
    return *actsAsAnyOwner_;
}

namespace {

// A map that cannot be read (no descriptor left, no /proc) maps nothing:
// the capability is not counted on a guess.
std::vector<std::pair<unsigned, unsigned>> readMap(const char* path)
{
    std::vector<std::pair<unsigned, unsigned>> map;
    std::ifstream ranges(path);
    unsigned inside, outside, count;
    while (ranges >> inside >> outside >> count)
        map.emplace_back(inside, count);
    return map;
}

} // namespace

bool SystemFacts::maps(const IdMap& map, unsigned id)
{
    for (const auto& [inside, count] : map)
        if (id >= inside && id - inside < count)
            return true;
    return false;
}

bool SystemFacts::mapsUser(uid_t id) const
{
    if (!users_)
        users_ = readMap("/proc/self/uid_map");
    return maps(*users_, id);
}

bool SystemFacts::mapsGroup(gid_t id) const
{
    if (!groups_)
        groups_ = readMap("/proc/self/gid_map");
    return maps(*groups_, id);
}
