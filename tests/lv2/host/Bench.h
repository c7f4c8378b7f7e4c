#pragma once
// velour-lv2-host --bench: figures, never pass/fail.

#include <filesystem>
#include <string>

namespace lv2host
{

// One cold start, in a process of its own (--load-once): prints the seconds
// of the world load, of loading the library, of the first instantiation and
// of a second one beside it.
int loadOnce(const std::filesystem::path& bundle, const std::string& pluginUri);

// The bundle's size, the load times of fresh processes, and the real-time
// factor of the worst case through this host next to velour-render --bench
// for the same notes.
void printFigures(const std::filesystem::path& bundle, const std::string& pluginUri, double seconds, int repeats);

}  // namespace lv2host
