// State blocks through the LV2 state interface and through lilv.

#include "StateBlocks.h"

#include "Report.h"

#include <lv2/atom/atom.h>
#include <lv2/state/state.h>

#include <cstring>

namespace lv2host
{
namespace
{

// Turns state blocks into the framework's text and back, and passes them through a plug-in's state
// callbacks. restoreBlock encodes a block into an Exchange, from which retrieve answers the
// plug-in; savedBlock lets store fill an Exchange and decodes the result. throughLilv puts lilv's
// text form between two instances and ends in savedBlock on the second. Keys and types are
// compared as numbers, so the URIDs must come from the map the instance was given.
constexpr char kAlphabet[] = ".ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";

std::string stateKey(const std::string& pluginUri)
{
    return pluginUri + ":StateString";
}

// Throws Fatal unless both functions are there, so callers can call either without a check.
const LV2_State_Interface& stateInterface(Instance& instance)
{
    const auto* state = static_cast<const LV2_State_Interface*>(
        lilv_instance_get_extension_data(instance.handle(), LV2_STATE__interface));
    if (state == nullptr || state->save == nullptr || state->restore == nullptr)
        throw Fatal("the plug-in has no state interface");
    return *state;
}

// The one property handed over in a save or restore. It lives on the caller's stack and reaches
// the callbacks as their handle.
struct Exchange
{
    LV2_URID key = 0, type = 0;
    std::string text;
    bool stored = false;
};

// The returned pointer goes into the Exchange's text, which must stay unchanged until the restore
// is over. For another key, null says there is no such property.
const void* retrieve(LV2_State_Handle handle, uint32_t key, size_t* size, uint32_t* type, uint32_t* flags)
{
    const auto& exchange = *static_cast<const Exchange*>(handle);
    if (key != exchange.key)
        return nullptr;
    *size = exchange.text.size() + 1;  // an atom:String holds its terminating zero
    *type = exchange.type;
    *flags = LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE;
    return exchange.text.c_str();
}

// Properties with another key or type are skipped but still answered with success, so the save
// carries on.
LV2_State_Status store(LV2_State_Handle handle, uint32_t key, const void* value, size_t size, uint32_t type, uint32_t)
{
    auto& exchange = *static_cast<Exchange*>(handle);
    if (key == exchange.key && type == exchange.type && size > 0)
    {
        // strnlen stops at the terminating zero, or at `size` if there is none, so nothing past
        // the value is read.
        exchange.text.assign(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), size));
        exchange.stored = true;
    }
    return LV2_STATE_SUCCESS;
}

// Null for every port keeps port values out of the state lilv builds.
const void* noPortValue(const char*, void*, uint32_t*, uint32_t*)
{
    return nullptr;
}

}  // namespace

// A character's index in kAlphabet is its six-bit value. The single byte 0x41 gives 1 from bits 0
// to 5 and 1 from bits 6 and 7, so its text is "1.AA".
std::string frameworkText(const Bytes& block)
{
    const size_t bits = block.size() * 8;
    std::string text = std::to_string(block.size()) + ".";
    for (size_t at = 0; at < bits; at += 6)
    {
        int value = 0;
        for (int b = 0; b < 6 && at + (size_t) b < bits; ++b)
            value |= ((block[(at + (size_t) b) / 8] >> ((at + (size_t) b) % 8)) & 1) << b;
        text += kAlphabet[value];
    }
    return text;
}

Bytes frameworkBytes(const std::string& text)
{
    const auto dot = text.find('.');
    if (dot == std::string::npos || dot == 0)
        return {};
    // The size before the dot fixes the length: "1.AA" carries 12 bits, of which 8 are kept. Bytes
    // start at zero because the loop only sets bits.
    Bytes block(std::stoul(text.substr(0, dot)), 0);
    size_t at = 0;
    for (size_t i = dot + 1; i < text.size(); ++i, at += 6)
    {
        const char* found = std::strchr(kAlphabet, text[i]);
        // strchr also finds the alphabet's own terminator, so a zero character needs its own test.
        if (found == nullptr || text[i] == 0)
            return {};
        const int value = (int) (found - kAlphabet);
        for (int b = 0; b < 6 && at + (size_t) b < block.size() * 8; ++b)
            if ((value >> b) & 1)
                block[(at + (size_t) b) / 8] |= (uint8_t) (1 << ((at + (size_t) b) % 8));
    }
    return block;
}

void restoreBlock(Instance& instance, UridMap& urids, const std::string& pluginUri, const Bytes& block)
{
    Exchange exchange { urids.map(stateKey(pluginUri).c_str()), urids.map(LV2_ATOM__String), frameworkText(block) };
    const auto status = stateInterface(instance).restore(lilv_instance_get_handle(instance.handle()), retrieve,
                                                         &exchange, 0, instance.featureList());
    if (status != LV2_STATE_SUCCESS)
        throw Fatal("the plug-in refused to restore a state block (status " + std::to_string(status) + ")");
}

Bytes savedBlock(Instance& instance, UridMap& urids, const std::string& pluginUri)
{
    Exchange exchange { urids.map(stateKey(pluginUri).c_str()), urids.map(LV2_ATOM__String), {} };
    stateInterface(instance).save(lilv_instance_get_handle(instance.handle()), store, &exchange, 0,
                                  instance.featureList());
    // A flag rather than a test for empty text, since an empty string may have been stored.
    if (!exchange.stored)
        throw Fatal("the plug-in saved no state block");
    return frameworkBytes(exchange.text);
}

Bytes throughLilv(const World& world, const std::vector<PortInfo>& ports, UridMap& urids, Instance& source,
                  const std::string& pluginUri)
{
    LilvState* saved = lilv_state_new_from_instance(world.plugin, source.handle(), &urids.mapFeature, nullptr, nullptr,
                                                    nullptr, nullptr, noPortValue, nullptr, 0, source.featureList());
    if (saved == nullptr)
        throw Fatal("lilv could not save the instance's state");
    char* turtle = lilv_state_to_string(world.world, &urids.mapFeature, &urids.unmapFeature, saved,
                                        "urn:velour:state", nullptr);
    // Freed before the check, so the throw does not leak it.
    lilv_state_free(saved);
    if (turtle == nullptr)
        throw Fatal("lilv could not write the state as text");
    LilvState* read = lilv_state_new_from_string(world.world, &urids.mapFeature, turtle);
    lilv_free(turtle);
    if (read == nullptr)
        throw Fatal("lilv could not read back the state it wrote");

    // A new instance, so the block returned can only come from the restored text and not from what
    // `source` holds.
    Instance target(world, ports, urids, 48000.0);
    lilv_state_restore(read, target.handle(), nullptr, nullptr, 0, target.featureList());
    lilv_state_free(read);
    target.run(64);
    return savedBlock(target, urids, pluginUri);
}

Bytes afterText(const Bytes& block)
{
    if (block.size() < 9)
        return {};
    // The text's length is stored in bytes 4 to 7, lowest byte first, and the text starts at byte
    // 8. With a length of 3, its zero is byte 11 and the sound starts at byte 12.
    const size_t length = block[4] | (size_t) block[5] << 8 | (size_t) block[6] << 16 | (size_t) block[7] << 24;
    // A block that ends at or before that zero byte carries no sound and gives an empty result.
    return 8 + length + 1 < block.size() ? Bytes(block.begin() + (long) (8 + length + 1), block.end()) : Bytes();
}

}  // namespace lv2host
