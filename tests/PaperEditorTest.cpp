// The editor's sheet: window, layout, scaling, header and animation state.

#include "GuiTestSupport.h"

#include "paper/Paper.h"

namespace velour::test
{
namespace
{

class PaperEditorTest : public PluginTest
{
};

TEST_F(PaperEditorTest, PaintsTheSheet)
{
    EditorRig rig;
    ASSERT_NE(rig.editor, nullptr);
    auto image = paintEditor(*rig.editor);
    savePng(image, "sheet-100.png");
}

}  // namespace
}  // namespace velour::test
