# Makes JUCE 8's CMake API available from the module sources that
# scripts/setup.sh extracted from Debian's packages into .cache/juce.
#
# The packaged JUCEConfig.cmake hard-codes /usr paths and imports prebuilt
# helpers that need a newer C library than Debian 12 has, so we include the two
# JUCE CMake scripts directly and point them at the extracted modules.

set(VELOUR_JUCE_ROOT "${CMAKE_SOURCE_DIR}/.cache/juce" CACHE PATH "Extracted JUCE packages")
set(_juceCmakeDir "${VELOUR_JUCE_ROOT}/usr/lib/x86_64-linux-gnu/cmake/JUCE-8.0.6")
set(_juceModulesDir "${VELOUR_JUCE_ROOT}/usr/share/juce/modules")

if(NOT EXISTS "${_juceCmakeDir}/JUCEUtils.cmake" OR NOT EXISTS "${_juceModulesDir}/juce_core")
    message(FATAL_ERROR "JUCE 8 not found in ${VELOUR_JUCE_ROOT}; run scripts/setup.sh (make build does)")
endif()
file(READ "${VELOUR_JUCE_ROOT}/.version" _juceVersion)
string(STRIP "${_juceVersion}" _juceVersion)
message(STATUS "JUCE ${_juceVersion} from ${VELOUR_JUCE_ROOT}")

# On Linux juceaide is only needed for binary data, JuceHeader.h generation and
# the web browser, none of which we use. Give the target a stand-in that fails
# loudly if anything ever calls it.
if(NOT TARGET juce::juceaide)
    set(_stub "${CMAKE_BINARY_DIR}/juceaide-stub/juceaide")
    file(WRITE "${_stub}" "#!/bin/sh\necho 'juceaide is not available in this build' >&2\nexit 1\n")
    file(CHMOD "${_stub}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    add_executable(juce::juceaide IMPORTED GLOBAL)
    set_target_properties(juce::juceaide PROPERTIES IMPORTED_LOCATION "${_stub}")
endif()

set(JUCE_MODULES_DIR "${_juceModulesDir}" CACHE INTERNAL "The path to JUCE modules")
include("${_juceCmakeDir}/JUCEModuleSupport.cmake")
include("${_juceCmakeDir}/JUCEUtils.cmake")

foreach(_module IN ITEMS
        juce_core juce_events juce_data_structures juce_graphics juce_gui_basics juce_gui_extra
        juce_audio_basics juce_audio_devices juce_audio_formats juce_audio_processors
        juce_audio_utils juce_audio_plugin_client juce_dsp)
    juce_add_module("${_juceModulesDir}/${_module}" ALIAS_NAMESPACE juce)
endforeach()
