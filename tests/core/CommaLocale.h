// A locale whose decimal separator is a comma (German), for tests showing that
// numbers are written and read the same whatever locale a host has set. The
// machine has only the C locales, so localedef (Debian's locales package)
// compiles one into a folder of its own, once per test binary.
#pragma once

#include <locale.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define VELOUR_TEST_LSAN 1
#endif
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace velour::test
{

// (locale_t) 0 when it could not be made.
inline locale_t commaLocale()
{
    static const locale_t locale = [] {
        const auto folder = std::filesystem::temp_directory_path() / ("velour-locale-" + std::to_string(getpid()));
        std::filesystem::create_directories(folder);
        // localedef exits with 1 when it only warns; newlocale tells whether it worked.
        const std::string command = "localedef -i de_DE -f UTF-8 '" + (folder / "de_DE.UTF-8").string() + "' >/dev/null 2>&1";
        [[maybe_unused]] const int status = std::system(command.c_str());
        setenv("LOCPATH", folder.c_str(), 1);
#ifdef VELOUR_TEST_LSAN
        __lsan_disable();  // the C library keeps a copy of LOCPATH it never frees
#endif
        const locale_t made = newlocale(LC_ALL_MASK, "de_DE.UTF-8", (locale_t) 0);
#ifdef VELOUR_TEST_LSAN
        __lsan_enable();
#endif
        unsetenv("LOCPATH");
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);  // the locale's data is loaded by now
        return made;
    }();
    return locale;
}

// The calling thread works in the comma locale while one of these lives.
class InCommaLocale
{
public:
    InCommaLocale() : previous(uselocale(commaLocale() != (locale_t) 0 ? commaLocale() : LC_GLOBAL_LOCALE)) {}
    ~InCommaLocale() { uselocale(previous); }
    InCommaLocale(const InCommaLocale&) = delete;
    InCommaLocale& operator=(const InCommaLocale&) = delete;

    // True when the thread really writes "0,5": the tests check it first.
    static bool writesCommas()
    {
        char text[16];
        std::snprintf(text, sizeof text, "%.1f", 0.5);
        return std::string(text) == "0,5";
    }

private:
    locale_t previous;
};

}  // namespace velour::test
