# Per-degree element kernels. Each unit src/elems/gen/<family>_<op>_pNN.cpp instantiates one
# kernel of one degree (written by scripts/gen_degrees.py). Units of degrees missing from
# TARVOLIX_DEGREES are dropped from the build, and the dispatch learns from one bit mask per
# family and operation which kernels exist, so it can fail cleanly on the others.

foreach(deg IN LISTS TARVOLIX_DEGREES)
    if(NOT deg MATCHES "^[0-9]+$" OR deg LESS 1 OR deg GREATER 20)
        message(FATAL_ERROR "TARVOLIX_DEGREES: '${deg}' is not an element degree 1..20")
    endif()
endforeach()

set(_elems_families tri trans)
set(_elems_ops assemble set_vals plot_disp err)
foreach(fam IN LISTS _elems_families)
    foreach(op IN LISTS _elems_ops)
        set(_elems_mask_${fam}_${op} 0)
    endforeach()
endforeach()

set(_elems_kept "")
foreach(src IN LISTS ELEMS_SOURCES)
    if(src MATCHES "/gen/(tri|trans)_(assemble|set_vals|plot_disp|err)_p([0-9][0-9])\\.cpp$")
        set(fam ${CMAKE_MATCH_1})
        set(op ${CMAKE_MATCH_2})
        string(REGEX REPLACE "^0" "" deg "${CMAKE_MATCH_3}")
        if(deg IN_LIST TARVOLIX_DEGREES)
            list(APPEND _elems_kept ${src})
            math(EXPR _elems_mask_${fam}_${op} "${_elems_mask_${fam}_${op}} | (1 << ${deg})"
                 OUTPUT_FORMAT HEXADECIMAL)
        endif()
    else()
        list(APPEND _elems_kept ${src})
    endif()
endforeach()
set(ELEMS_SOURCES ${_elems_kept})

set(_elems_defs "")
foreach(fam IN LISTS _elems_families)
    foreach(op IN LISTS _elems_ops)
        string(TOUPPER "TARVOLIX_KERNELS_${fam}_${op}" _name)
        list(APPEND _elems_defs "${_name}=${_elems_mask_${fam}_${op}}")
    endforeach()
endforeach()
set_source_files_properties(${PROJECT_SOURCE_DIR}/src/elems/dispatch.cpp
                            PROPERTIES COMPILE_DEFINITIONS "${_elems_defs}")
