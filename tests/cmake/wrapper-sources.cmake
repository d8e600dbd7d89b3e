# Run by CTest: cmake -DJUCE_LIST=<file> -DBUILT_LIST=<file> -DPATCHED=<path> -P wrapper-sources.cmake
# The sources of JUCE's VST3 wrapper target as built must be JUCE's own list with only the
# wrapper's source exchanged for the patched copy.
cmake_minimum_required (VERSION 3.22)

file (READ "${JUCE_LIST}" juce_sources)
file (READ "${BUILT_LIST}" built_sources)

set (problems)
foreach (source IN LISTS juce_sources)
    get_filename_component (name "${source}" NAME)
    if (name STREQUAL "juce_audio_plugin_client_VST3.cpp")
        if (source IN_LIST built_sources)
            list (APPEND problems "JUCE's own wrapper source is built: ${source}")
        endif()
    elseif (NOT source IN_LIST built_sources)
        list (APPEND problems "dropped: ${source}")
    endif()
endforeach()

set (copies 0)
foreach (source IN LISTS built_sources)
    if (source STREQUAL PATCHED)
        math (EXPR copies "${copies} + 1")
    endif()
endforeach()
if (NOT copies EQUAL 1)
    list (APPEND problems "the patched wrapper is built ${copies} times: ${PATCHED}")
endif()

if (problems)
    list (JOIN problems "\n  " text)
    message (FATAL_ERROR "The wrapper target's sources differ from JUCE's beyond the wrapper:\n  ${text}")
endif()
message (STATUS "The wrapper target builds JUCE's sources, with the patched wrapper in place of JUCE's own")
