// The size limits of the window an LV2 host embeds the editor in. The
// framework's LV2 wrapper puts the editor on a window of its own inside the
// host's, and gives that window no size hints. jalv's GTK front end (suil's
// X11-in-GTK wrapper) then takes the last size the editor asked for as the
// smallest the host's window may have, so a window made larger could never be
// made smaller again. With the editor's own limits as the window's size hints,
// the host lets it shrink to half size and grow to double. suil asks for the
// hints whenever GTK lays the window out, which may come before or after the
// framework's first paint replaced them; so they are given again after it.

// Before any framework header: the X11 declarations of the framework.
#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include "paper/HostWindow.h"

namespace paper
{

HostWindowLimits::HostWindowLimits(juce::AudioProcessorEditor& e) : editor(e)
{
}

HostWindowLimits::~HostWindowLimits()
{
    watch(nullptr);
}

void HostWindowLimits::peerChanged()
{
    auto* top = editor.getTopLevelComponent();
    watch(top != nullptr && top->getPeer() != nullptr ? top : nullptr);
    firstPaintPending = watched != nullptr;
    give();
}

void HostWindowLimits::painted()
{
    if (!firstPaintPending)
        return;
    firstPaintPending = false;
    give();
}

void HostWindowLimits::componentMovedOrResized(juce::Component&, bool, bool wasResized)
{
    if (wasResized)
        give();
}

void HostWindowLimits::componentBeingDeleted(juce::Component& component)
{
    if (&component == watched)
        watch(nullptr);
}

void HostWindowLimits::watch(juce::Component* top)
{
    if (top == watched)
        return;
    if (watched != nullptr)
        watched->removeComponentListener(this);
    watched = top;
    if (watched != nullptr)
        watched->addComponentListener(this);
}

void HostWindowLimits::give()
{
#if JUCE_LINUX || JUCE_BSD
    auto* top = editor.getTopLevelComponent();
    auto* peer = top != nullptr ? top->getPeer() : nullptr;
    auto* windowSystem = juce::XWindowSystem::getInstanceWithoutCreating();
    const auto* limits = editor.getConstrainer();
    if (peer == nullptr || limits == nullptr || windowSystem == nullptr || windowSystem->getDisplay() == nullptr)
        return;

    const auto scale = peer->getPlatformScaleFactor();
    XSizeHints hints {};
    hints.flags = PMinSize | PMaxSize;
    hints.min_width = juce::roundToInt(scale * limits->getMinimumWidth());
    hints.min_height = juce::roundToInt(scale * limits->getMinimumHeight());
    hints.max_width = juce::roundToInt(scale * limits->getMaximumWidth());
    hints.max_height = juce::roundToInt(scale * limits->getMaximumHeight());

    juce::XWindowSystemUtilities::ScopedXLock lock;
    auto* x11 = juce::X11Symbols::getInstance();
    x11->xSetWMNormalHints(windowSystem->getDisplay(), (::Window) peer->getNativeHandle(), &hints);
    x11->xFlush(windowSystem->getDisplay());
#endif
}

}  // namespace paper
