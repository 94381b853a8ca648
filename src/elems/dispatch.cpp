// The one place where an element operation meets the kernel of the element's kind and degree:
// one table per operation, indexed by the tag.

#include <array>
#include <string>
#include <utility>

#include "elems/kernels.h"
#include "lacc/fail.h"

// Bit P of each mask says that the kernel of degree P is compiled; src/elems/degrees.cmake sets
// them from the units present under gen/ and the degree list of the build.
#ifndef TARVOLIX_KERNELS_TRI_ASSEMBLE
#define TARVOLIX_KERNELS_TRI_ASSEMBLE 0
#endif
#ifndef TARVOLIX_KERNELS_TRI_SET_VALS
#define TARVOLIX_KERNELS_TRI_SET_VALS 0
#endif
#ifndef TARVOLIX_KERNELS_TRI_PLOT_DISP
#define TARVOLIX_KERNELS_TRI_PLOT_DISP 0
#endif
#ifndef TARVOLIX_KERNELS_TRI_ERR
#define TARVOLIX_KERNELS_TRI_ERR 0
#endif
#ifndef TARVOLIX_KERNELS_TRANS_ASSEMBLE
#define TARVOLIX_KERNELS_TRANS_ASSEMBLE 0
#endif
#ifndef TARVOLIX_KERNELS_TRANS_SET_VALS
#define TARVOLIX_KERNELS_TRANS_SET_VALS 0
#endif
#ifndef TARVOLIX_KERNELS_TRANS_PLOT_DISP
#define TARVOLIX_KERNELS_TRANS_PLOT_DISP 0
#endif
#ifndef TARVOLIX_KERNELS_TRANS_ERR
#define TARVOLIX_KERNELS_TRANS_ERR 0
#endif

namespace tarvolix {

namespace {

// [uniform, transition][operation]
constexpr std::uint32_t compiled_masks[2][4] = {
    {TARVOLIX_KERNELS_TRI_ASSEMBLE, TARVOLIX_KERNELS_TRI_SET_VALS, TARVOLIX_KERNELS_TRI_PLOT_DISP,
     TARVOLIX_KERNELS_TRI_ERR},
    {TARVOLIX_KERNELS_TRANS_ASSEMBLE, TARVOLIX_KERNELS_TRANS_SET_VALS,
     TARVOLIX_KERNELS_TRANS_PLOT_DISP, TARVOLIX_KERNELS_TRANS_ERR}};

// Tags below first_trans_tag are uniform triangles and the rest are transition ones. degree_of
// maps uniform tag 0 to degree 1, and maps a transition tag t to degree t − 18.
constexpr bool is_tri_tag(std::uint32_t tag) {
    return tag < first_trans_tag;
}
constexpr int degree_of(std::uint32_t tag) {
    return is_tri_tag(tag) ? static_cast<int>(tag) + 1 : static_cast<int>(tag) - 18;
}

// Reads bit degree_of(tag) of the mask for the element's kind and operation; for example, uniform
// tag 2 of assemble tests bit 3 of TARVOLIX_KERNELS_TRI_ASSEMBLE. Being constexpr, it decides at
// compile time in At which kernel calls are instantiated.
constexpr bool compiled(std::uint32_t tag, KernelOp op) {
    const std::uint32_t mask = compiled_masks[is_tri_tag(tag) ? 0 : 1][static_cast<int>(op)];
    return ((mask >> degree_of(tag)) & 1u) != 0;
}

// Throws through fail for a tag whose kernel this build leaves out, naming the kind, the operation
// and the degree.
[[noreturn]] void not_compiled(std::uint32_t tag, const char* op) {
    fail(std::string("internal error: no ") + (is_tri_tag(tag) ? "uniform" : "transition") +
         " triangle " + op + " kernel of degree " + std::to_string(degree_of(tag)) +
         " in this build");
}

// One instantiation per tag. Each static function is a table entry with its operation's signature
// and calls the kernel of degree P on the tag's payload. When the mask bit is clear it fails
// instead, so a kernel left out of the build is never referenced.
template <std::uint32_t Tag>
struct At {
    static constexpr bool tri = is_tri_tag(Tag);
    static constexpr int P = degree_of(Tag);

    // The tag is set with the payload and never changes, so the payload's kind is known here.
    static const TriElem& tri_of(const Elem& e) { return *std::get_if<TriElem>(&e.payload); }
    static TriElem& tri_of(Elem& e) { return *std::get_if<TriElem>(&e.payload); }
    static const TransElem& trans_of(const Elem& e) { return *std::get_if<TransElem>(&e.payload); }
    static TransElem& trans_of(Elem& e) { return *std::get_if<TransElem>(&e.payload); }

    static void assemble(const Elem& e, ElemMats& mats, ElemVecs& vecs,
                         std::span<const double, 1> consts, GroupForces& forces) {
        if constexpr (!compiled(Tag, KernelOp::assemble))
            not_compiled(Tag, "assemble");
        else if constexpr (tri)
            tri_assemble<P>(tri_of(e), mats, vecs, consts, forces);
        else
            trans_assemble<P>(trans_of(e), mats, vecs, consts, forces);
    }

    static void set_vals(Elem& e, std::span<const double> x, std::span<const double> fixed_vals,
                         std::span<const double, 1> consts, GroupForces& forces) {
        if constexpr (!compiled(Tag, KernelOp::set_vals))
            not_compiled(Tag, "set_vals");
        else if constexpr (tri)
            tri_set_vals<P>(tri_of(e), x, fixed_vals, consts, forces);
        else
            trans_set_vals<P>(trans_of(e), x, fixed_vals, consts, forces);
    }

    static DispSamples plot_disp(const Elem& e, std::span<const double> X,
                                 std::span<const double> T) {
        if constexpr (!compiled(Tag, KernelOp::plot_disp))
            not_compiled(Tag, "plot_disp");
        else if constexpr (tri)
            return tri_plot_disp<P>(tri_of(e), X, T);
        else
            return trans_plot_disp<P>(trans_of(e), X, T);
    }

    // As with plot_disp, only the compiled branch returns a value; the other ends in not_compiled,
    // which does not return.
    static double err(const Elem& e, ExMat& tape) {
        if constexpr (!compiled(Tag, KernelOp::err))
            not_compiled(Tag, "err");
        else if constexpr (tri)
            return tri_err<P>(tri_of(e), tape);
        else
            return trans_err<P>(trans_of(e), tape);
    }
};

// Expands to one function pointer per tag in tag order, so entry i is At<i>'s function; all four
// tables share this order and the length tag_count.
template <std::size_t... I>
constexpr auto assemble_table(std::index_sequence<I...>) {
    return std::array{&At<I>::assemble...};
}
template <std::size_t... I>
constexpr auto set_vals_table(std::index_sequence<I...>) {
    return std::array{&At<I>::set_vals...};
}
template <std::size_t... I>
constexpr auto plot_disp_table(std::index_sequence<I...>) {
    return std::array{&At<I>::plot_disp...};
}
template <std::size_t... I>
constexpr auto err_table(std::index_sequence<I...>) {
    return std::array{&At<I>::err...};
}

// Built at compile time; each table is indexed directly by Elem::tag.
constexpr auto tags = std::make_index_sequence<tag_count>{};
constexpr auto assemble_kernels = assemble_table(tags);
constexpr auto set_vals_kernels = set_vals_table(tags);
constexpr auto plot_disp_kernels = plot_disp_table(tags);
constexpr auto err_kernels = err_table(tags);

} // namespace

// The bound check comes first, so compiled never reads a mask with a tag outside the tables; a tag
// at or past tag_count gives false.
bool kernel_compiled(std::uint32_t tag, KernelOp op) {
    return tag < tag_count && compiled(tag, op);
}

void Elem::assemble(ElemMats& mats, ElemVecs& vecs, std::span<const double, 1> consts,
                    GroupForces& forces) const {
    // check_index refuses a tag at or past tag_count before the table is read, since each array
    // holds exactly tag_count entries.
    check_index(tag, tag_count);
    assemble_kernels[tag](*this, mats, vecs, consts, forces);
}

void Elem::set_vals(std::span<const double> x, std::span<const double> fixed_vals,
                    std::span<const double, 1> consts, GroupForces& forces) {
    check_index(tag, tag_count);
    set_vals_kernels[tag](*this, x, fixed_vals, consts, forces);
}

DispSamples Elem::plot_disp(std::span<const double> X, std::span<const double> T) const {
    check_index(tag, tag_count);
    return plot_disp_kernels[tag](*this, X, T);
}

double Elem::err(ExMat& tape) const {
    check_index(tag, tag_count);
    return err_kernels[tag](*this, tape);
}

} // namespace tarvolix
