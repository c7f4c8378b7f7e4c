// The own sound's hand-over between the message thread and the audio thread:
// see OwnSoundHandOver.h.

#include "engine/OwnSoundHandOver.h"

#include <algorithm>

namespace velour
{

void OwnSoundHandOver::offer(std::shared_ptr<const grain::OwnSound> sound, bool active)
{
    // The copy is built under the lock (a minute of sound takes a few
    // milliseconds): serials must follow the order of the posts.
    const std::lock_guard<std::mutex> hold(lock);
    if (copies.empty() || copies.back().copy->sound() != sound)
        copies.push_back({ std::make_unique<OwnSoundSource>(std::move(sound), nextSerial++), false });
    post(active);
    collectHeld();
}

void OwnSoundHandOver::post(bool active)
{
    const OwnSoundSource* newest = copies.back().copy.get();
    const auto entry = reinterpret_cast<std::uintptr_t>(newest) | (active ? kPlays : 0);
    // Release: the copy's samples are written before the audio side can see it.
    const std::uintptr_t before = mailbox.exchange(entry, std::memory_order_acq_rel);
    if (before == 0 && lastPosted != nullptr)
    {
        // The mailbox was empty: the audio side took the last post.
        for (Held& held : copies)
            if (held.copy.get() == lastPosted)
                held.taken = true;
    }
    lastPosted = newest;
}

bool OwnSoundHandOver::collect()
{
    const std::lock_guard<std::mutex> hold(lock);
    return collectHeld();
}

bool OwnSoundHandOver::collectHeld()
{
    // Acquire: the audio side's reads of a copy happen before the report
    // that no longer names it, and so before the copy is freed.
    const uint64_t oldest = oldestInUse.load(std::memory_order_acquire);
    const auto last = copies.empty() ? copies.end() : copies.end() - 1;
    const auto firstKept = std::remove_if(copies.begin(), last, [oldest](const Held& held) {
        return !held.taken || held.copy->serial() < oldest;
    });
    copies.erase(firstKept, last);
    return copies.size() > 1;
}

size_t OwnSoundHandOver::copiesHeld() const
{
    const std::lock_guard<std::mutex> hold(lock);
    return copies.size();
}

void OwnSoundHandOver::receive(Engine& engine)
{
    const std::uintptr_t entry = mailbox.exchange(0, std::memory_order_acq_rel);
    if (entry == 0)
        return;
    const auto* copy = reinterpret_cast<const OwnSoundSource*>(entry & ~kPlays);
    takenSerial = copy->serial();
    engine.useOwnSound((entry & kPlays) != 0 ? copy->source() : nullptr);
}

void OwnSoundHandOver::report(const Engine& engine)
{
    // The copy taken last counts even when it does not play: a report must
    // never pass a copy the audio side has taken, and before any was taken
    // it names 0, which frees nothing that was.
    const uint64_t oldest = std::min(engine.oldestOwnSoundInUse(), takenSerial);
    oldestInUse.store(oldest, std::memory_order_release);
}

}  // namespace velour
