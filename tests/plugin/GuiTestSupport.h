#pragma once
// Shared helpers for tests of the paper editor: a real processor and editor,
// synthesised mouse events and headless painting into images kept as PNGs.

#include "plugin/OndoProcessor.h"
#include "paper/PaperEditor.h"
#include "PluginTestSupport.h"

#include <juce_gui_basics/juce_gui_basics.h>
#include <gtest/gtest.h>

#include <memory>

namespace velour::test
{

// Where editor tests leave their pictures: build/test-artefacts/.
inline juce::File artefactFolder()
{
    auto folder = juce::File(VELOUR_BIN_DIR).getParentDirectory().getChildFile("test-artefacts");
    folder.createDirectory();
    return folder;
}

inline void savePng(const juce::Image& image, const juce::String& name)
{
    auto file = artefactFolder().getChildFile(name);
    file.deleteFile();
    juce::FileOutputStream out(file);
    ASSERT_TRUE(out.openedOk()) << file.getFullPathName();
    juce::PNGImageFormat png;
    ASSERT_TRUE(png.writeImageToStream(image, out));
}

// A processor and its sheet, as the standalone app makes them.
struct EditorRig
{
    std::unique_ptr<OndoProcessor> processor { std::make_unique<OndoProcessor>() };
    std::unique_ptr<paper::PaperEditor> editor {
        dynamic_cast<paper::PaperEditor*>(processor->createEditor())
    };

    EditorRig() { editor->setVisible(true); }

    juce::RangedAudioParameter& parameter(const char* id) { return *processor->apvts.getParameter(id); }
    float real(const char* id) { return processor->apvts.getRawParameterValue(id)->load(); }
};

// The whole editor painted with the software renderer at its current size.
inline juce::Image paintEditor(juce::Component& editor)
{
    juce::Image image(juce::Image::ARGB, editor.getWidth(), editor.getHeight(), true,
                      juce::SoftwareImageType());
    juce::Graphics g(image);
    editor.paintEntireComponent(g, true);
    return image;
}

// A mouse event on `target` at `position` (the target's own coordinates).
inline juce::MouseEvent mouseEvent(juce::Component& target, juce::Point<float> position,
                                   juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier,
                                   juce::Point<float> downPosition = { -1.0f, -1.0f }, int clicks = 1)
{
    if (downPosition.x < 0.0f)
        downPosition = position;
    const auto now = juce::Time::getCurrentTime();
    return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), position, mods,
                            juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &target, &target,
                            now, downPosition, now, clicks, position != downPosition);
}

// The component under a point of the editor's window, and the point in its
// own coordinates: what a real press at that window position would reach.
struct Hit
{
    juce::Component* component;
    juce::Point<float> local;
};

inline Hit hitAt(juce::Component& editor, juce::Point<float> windowPoint)
{
    auto* target = editor.getComponentAt(windowPoint.toInt());
    if (target == nullptr)
        return { nullptr, {} };
    return { target, target->getLocalPoint(&editor, windowPoint) };
}

// The window position of a sheet point for the editor's current size.
inline juce::Point<float> sheetToWindow(paper::PaperEditor& editor, juce::Point<float> sheetPoint)
{
    return editor.getLocalPoint(&editor.canvas, sheetPoint);
}

// A press and release at a sheet point, delivered to whichever component a
// real press at that window position would reach; then a paint, which is
// where the sheet's click areas come from.
inline void pressAt(paper::PaperEditor& editor, juce::Point<float> sheetPoint,
                    juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
{
    const auto hit = hitAt(editor, sheetToWindow(editor, sheetPoint));
    ASSERT_NE(hit.component, nullptr);
    hit.component->mouseDown(mouseEvent(*hit.component, hit.local, mods));
    hit.component->mouseUp(mouseEvent(*hit.component, hit.local, juce::ModifierKeys()));
    paintEditor(editor);
}

}  // namespace velour::test
