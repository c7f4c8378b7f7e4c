# Where the built products land: the standalone app in build/bin, the LV2 and
# VST3 bundles in build/plugins, complete with the descriptions the
# framework's helpers write after linking (these steps run after them).
# Included once the plug-in's targets exist; uses VELOUR_BIN_DIR and
# VELOUR_LV2_URI.

set(VELOUR_PLUGINS_DIR "${CMAKE_BINARY_DIR}/plugins")

add_custom_command(TARGET Velour_Standalone POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory "${VELOUR_BIN_DIR}"
    COMMAND ${CMAKE_COMMAND} -E copy_if_different "$<TARGET_FILE:Velour_Standalone>" "${VELOUR_BIN_DIR}/Velour")

get_target_property(_lv2Dir Velour_LV2 LIBRARY_OUTPUT_DIRECTORY)
add_custom_command(TARGET Velour_LV2 POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${VELOUR_PLUGINS_DIR}/Velour.lv2"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${_lv2Dir}" "${VELOUR_PLUGINS_DIR}/Velour.lv2"
    # The framework's descriptions, made to say only what LV2 defines (so that
    # lv2_validate passes) without changing what hosts read.
    COMMAND ${CMAKE_COMMAND} "-DBUNDLE=${VELOUR_PLUGINS_DIR}/Velour.lv2" "-DURI=${VELOUR_LV2_URI}"
            "-DTERMS=${CMAKE_SOURCE_DIR}/cmake/Lv2Terms.ttl.in" -P "${CMAKE_SOURCE_DIR}/cmake/FixLv2Bundle.cmake"
    VERBATIM)

get_target_property(_vst3Dir Velour_VST3 JUCE_PLUGIN_ARTEFACT_FILE)
add_custom_command(TARGET Velour_VST3 POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E rm -rf "${VELOUR_PLUGINS_DIR}/Velour.vst3"
    COMMAND ${CMAKE_COMMAND} -E copy_directory "${_vst3Dir}" "${VELOUR_PLUGINS_DIR}/Velour.vst3")
