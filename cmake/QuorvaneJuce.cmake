# Settings shared by every target that compiles JUCE's modules: the plug-in, the test host,
# the bench floor plug-in and the fuzz targets all build JUCE with the same configuration.

# The configuration alone, for builds that bring their own compiler flags (the fuzz project).
function (quorvane_juce_definitions target)
    target_compile_definitions (${target}
        PUBLIC
            JUCE_WEB_BROWSER=0
            JUCE_USE_CURL=0
            JUCE_DISPLAY_SPLASH_SCREEN=0
            JUCE_REPORT_APP_USAGE=0
            JUCE_STRICT_REFCOUNTEDPOINTER=1
            # The window tests pump the message loop by hand.
            JUCE_MODAL_LOOPS_PERMITTED=1)
endfunction()

# JUCE's own sources are not ours to fix: keep their warnings out of the build log, so that the
# warnings that remain are about our code.
function (quorvane_juce_quiet_modules target)
    file (GLOB juce_module_sources "${JUCE_MODULES_DIR}/juce_*/juce_*.cpp" "${JUCE_MODULES_DIR}/juce_audio_plugin_client/*/*.cpp")
    set_source_files_properties (${juce_module_sources} ${QUORVANE_VST3_WRAPPER} TARGET_DIRECTORY ${target} PROPERTIES COMPILE_OPTIONS "-w")
endfunction()

# JUCE's VST3 wrapper is compiled into our bundle, so what it does with a host's values, saved
# states and blocks is ours to ship. Every VST3 plug-in of this project is wrapped by a copy of
# Debian's source with cmake/juce-vst3-wrapper.patch applied: host values that are not numbers
# are ignored, a saved state whose JUCE trailer is broken or holds another tree than the
# wrapper's loads without it, a block larger than prepared goes through in slices, one of
# negative size is refused, and a load drops only what the plug-in tells the host from the
# loading thread. The patch must apply exactly; configuring stops when Debian's file no longer
# matches it.
function (quorvane_patch_vst3_wrapper)
    set (original "${JUCE_MODULES_DIR}/juce_audio_plugin_client/VST3/juce_VST3_Wrapper.cpp")
    set (patch_file "${PROJECT_SOURCE_DIR}/cmake/juce-vst3-wrapper.patch")
    set (dir "${CMAKE_BINARY_DIR}/juce-vst3-wrapper")
    set (patched "${dir}/juce_VST3_Wrapper.cpp")
    set_property (DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${original}" "${patch_file}")

    find_program (QUORVANE_PATCH_PROGRAM patch REQUIRED)

    # Debian's file has CRLF line ends; the patch is kept with plain ones.
    file (READ "${original}" text)
    string (REPLACE "\r\n" "\n" text "${text}")
    file (WRITE "${dir}/original.cpp" "${text}")
    execute_process (
        COMMAND ${QUORVANE_PATCH_PROGRAM} --fuzz=0 --batch --silent --no-backup-if-mismatch --reject-file=-
                -i "${patch_file}" -o "${dir}/patched.cpp" "${dir}/original.cpp"
        RESULT_VARIABLE result
        OUTPUT_VARIABLE output
        ERROR_VARIABLE output)
    if (NOT result EQUAL 0)
        message (FATAL_ERROR "cmake/juce-vst3-wrapper.patch no longer applies to ${original}:\n${output}")
    endif()
    # Unchanged text keeps its time stamp, so that configuring again rebuilds nothing.
    file (COPY_FILE "${dir}/patched.cpp" "${patched}" ONLY_IF_DIFFERENT)

    # JUCE's list of the wrapper target's sources holds the wrapper's own and others, which on
    # Apple include the Objective-C++ sources that attach the wrapper's window. Only the wrapper's
    # own gives way to the copy, so that the wrapper is compiled once. Both lists are kept for the
    # check of the build (tests/cmake/wrapper-sources.cmake).
    get_target_property (juce_sources juce_audio_plugin_client_VST3 INTERFACE_SOURCES)
    set (sources)
    set (found 0)
    foreach (source IN LISTS juce_sources)
        get_filename_component (name "${source}" NAME)
        if (name STREQUAL "juce_audio_plugin_client_VST3.cpp")
            list (APPEND sources "${patched}")
            math (EXPR found "${found} + 1")
        else()
            list (APPEND sources "${source}")
        endif()
    endforeach()
    if (NOT found EQUAL 1)
        message (FATAL_ERROR "JUCE's VST3 wrapper target lists juce_audio_plugin_client_VST3.cpp ${found} times, not once: ${juce_sources}")
    endif()
    file (WRITE "${dir}/sources-juce.txt" "${juce_sources}")
    file (GENERATE OUTPUT "${dir}/sources-built.txt" CONTENT "$<TARGET_PROPERTY:juce_audio_plugin_client_VST3,INTERFACE_SOURCES>")

    # The copy lives outside the module, so its includes relative to the module's VST3 folder are
    # found through that folder.
    set_property (TARGET juce_audio_plugin_client_VST3 PROPERTY INTERFACE_SOURCES "${sources}")
    target_include_directories (juce_audio_plugin_client_VST3 INTERFACE "${JUCE_MODULES_DIR}/juce_audio_plugin_client/VST3")
    set (QUORVANE_VST3_WRAPPER "${patched}" CACHE INTERNAL "JUCE's VST3 wrapper as this project compiles it")
endfunction()

function (quorvane_juce_defaults target)
    quorvane_juce_definitions (${target})
    quorvane_juce_quiet_modules (${target})

    target_link_libraries (${target}
        PRIVATE
            juce::juce_recommended_config_flags
            juce::juce_recommended_warning_flags)
endfunction()

# What every VST3 plug-in of ours is wrapped with, so that Quorvane and the benchmarks' floor
# plug-in differ in nothing but their own code.
function (quorvane_vst3_plugin_settings target)
    target_compile_definitions (${target}
        PUBLIC
            # The class identifiers must be the ones derived from the manufacturer and plug-in codes.
            JUCE_VST3_CAN_REPLACE_VST2=0
            # A MIDI input would otherwise add about 2,000 hidden controller parameters.
            JUCE_VST3_EMULATE_MIDI_CC_WITH_PARAMETERS=0)
endfunction()

# Our hosts (the test host, the benchmark host): JUCE's VST3 hosting alone, with the bundle
# loader and the measures they share.
function (quorvane_vst3_host target)
    target_sources (${target}
        PRIVATE
            ${PROJECT_SOURCE_DIR}/tools/common/BundleHost.cpp
            ${PROJECT_SOURCE_DIR}/tools/common/HostMeasures.cpp)
    target_include_directories (${target} PRIVATE ${PROJECT_SOURCE_DIR}/tools/common)
    target_compile_definitions (${target}
        PRIVATE
            JUCE_PLUGINHOST_VST3=1
            JUCE_PLUGINHOST_LADSPA=0
            JUCE_PLUGINHOST_LV2=0)
    target_link_libraries (${target}
        PRIVATE
            juce::juce_audio_processors
            juce::juce_gui_basics)
endfunction()
