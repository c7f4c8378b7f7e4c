# Makes the descriptions the framework writes into the LV2 bundle say only
# what the LV2 vocabularies define, so that lv2_validate finds no error,
# without changing what any host reads from them:
#
#  - dsp.ttl gives the seven choice parameters "lv2:portProperty
#    lv2:enumeration", but that property belongs to ports only. Each choice
#    keeps its scale points, which LV2 defines for parameters too.
#  - ui.ttl lists ui:noUserResize (a feature, and wrong for our resizable
#    editor) as extension data, and opts:interface (extension data, listed
#    there as well) as an optional feature. Both entries go.
#  - terms.ttl defines the preset state property <URI:Program> (label and
#    range) and makes the plug-in a doap:Project, which its doap:maintainer
#    and doap:release need; manifest.ttl points to it with rdfs:seeAlso.
#
# Usage: cmake -DBUNDLE=path/to/Velour.lv2 -DURI=plug-in-URI -DTERMS=path/to/Lv2Terms.ttl.in
#              -P FixLv2Bundle.cmake
# A second run on the same bundle changes nothing.

foreach(_required BUNDLE URI TERMS)
    if(NOT DEFINED ${_required} OR "${${_required}}" STREQUAL "")
        message(FATAL_ERROR "FixLv2Bundle.cmake: pass -D${_required}=...")
    endif()
endforeach()
foreach(_file manifest.ttl dsp.ttl ui.ttl)
    if(NOT EXISTS "${BUNDLE}/${_file}")
        message(FATAL_ERROR "FixLv2Bundle.cmake: no ${_file} in ${BUNDLE}")
    endif()
endforeach()

# Replaces every `from` with `to` in one file; writes only on a change.
function(_replace_in file from to)
    file(READ "${file}" _text)
    string(REPLACE "${from}" "${to}" _new "${_text}")
    if(NOT _new STREQUAL _text)
        file(WRITE "${file}" "${_new}")
    endif()
endfunction()

_replace_in("${BUNDLE}/dsp.ttl" "\tlv2:portProperty lv2:enumeration ;\n" "")
_replace_in("${BUNDLE}/ui.ttl" "\t\tui:noUserResize ,\n\t\tui:resize ;" "\t\tui:resize ;")
_replace_in("${BUNDLE}/ui.ttl" "\t\topts:interface ,\n\t\topts:options ;" "\t\topts:options ;")

set(VELOUR_LV2_URI "${URI}")
configure_file("${TERMS}" "${BUNDLE}/terms.ttl" @ONLY)

file(READ "${BUNDLE}/manifest.ttl" _manifest)
string(FIND "${_manifest}" "rdfs:seeAlso <terms.ttl>" _linked)
if(_linked EQUAL -1)
    file(APPEND "${BUNDLE}/manifest.ttl" "\n<${URI}>\n\trdfs:seeAlso <terms.ttl> .\n")
endif()
