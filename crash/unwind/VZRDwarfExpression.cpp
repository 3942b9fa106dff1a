// DWARF expressions: the stack machine that computes a CFA or a register's address or value, bounded by the
// expression's length, a step limit and a fixed stack.

#include "crash/unwind/VZRDwarfInternal.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRUtilities.hpp"

#include <cstring>

namespace {

// An expression may branch backwards; a loop that never ends is cut off here.
constexpr unsigned kDwarfExpressionMaximumSteps = 10000;

// State of one evaluation. It holds a fixed stack whose top is `stack[count - 1]`, a cursor
// bounded to the expression, `start` (the first opcode's address, for jump checks), the registers
// used by breg opcodes, and the profile that selects the opcode set.
struct ExpressionMachine {
    uint64_t stack[kVZRDwarfExpressionStackSize];
    size_t count = 0;
    VZRDwarfCursor cursor;
    uintptr_t start = 0;
    const VZRThreadState* registers = nullptr;
    VZRDwarfProfile profile = VZRDwarfProfile::strict;
};

// A full stack fails the opcode, and with it the whole evaluation, rather than dropping a value.
bool push(ExpressionMachine* m, uint64_t value) {
    if (m->count >= kVZRDwarfExpressionStackSize)
        return false;
    m->stack[m->count++] = value;
    return true;
}

bool pop(ExpressionMachine* m, uint64_t* value) {
    if (m->count == 0)
        return false;
    *value = m->stack[--m->count];
    return true;
}

// Pops the top into the first out-parameter and the next into the second. Binary operators compute
// second op top, so lit5 lit3 minus leaves 5 - 3 = 2.
bool popTwo(ExpressionMachine* m, uint64_t* top, uint64_t* second) {
    return pop(m, top) && pop(m, second);
}

// Copies `size` bytes (1, 2, 4 or 8) into the low-address bytes of a zeroed 64-bit value. For a
// signed form, the top bit of the last byte is extended upward: bytes FE FF give 0xFFFE, which
// becomes -2.
bool readConstant(ExpressionMachine* m, size_t size, bool isSigned, uint64_t* value) {
    uint8_t bytes[8] = {};
    if (!VZRDwarfCursorRead(&m->cursor, bytes, size))
        return false;
    uint64_t v = 0;
    std::memcpy(&v, bytes, size);
    if (isSigned && size < 8 && (bytes[size - 1] & 0x80))
        v |= ~uint64_t{0} << (size * 8);
    *value = v;
    return true;
}

bool unrecognizedOpcode(uint8_t opcode) {
    VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unrecognized DWARF expression opcode 0x%x\n", VZR_HERE,
              static_cast<unsigned>(opcode));
    return false;
}

bool executeNextOpcode(ExpressionMachine* m) {
    uint8_t opcode = 0;
    if (!VZRDwarfReadU8(&m->cursor, &opcode))
        return false;
    const bool elf = m->profile == VZRDwarfProfile::elf;
    uint64_t a = 0;
    uint64_t b = 0;
    // lit0 to lit31 push the constants 0 to 31 and take no operand.
    if (opcode >= 0x30 && opcode <= 0x4F) {
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_lit %u\n", VZR_HERE, static_cast<unsigned>(opcode - 0x30));
        return push(m, opcode - 0x30u);
    }
    // breg0 to breg31 push a register plus a SLEB128 offset, wrapping modulo 2^64. For example, a
    // register holding 0x7FF0 with offset -8 pushes 0x7FE8.
    if (opcode >= 0x70 && opcode <= 0x8F) {
        int64_t offset = 0;
        if (!VZRDwarfReadSLEB128(&m->cursor, &offset))
            return false;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_breg %u\n", VZR_HERE, static_cast<unsigned>(opcode - 0x70));
        return push(m, VZRThreadStateGetRegister(m->registers, opcode - 0x70u) + static_cast<uint64_t>(offset));
    }
    // The opcodes handled before this point and in this switch work under every profile; the rest
    // are accepted only under the elf profile.
    switch (opcode) {
    case 0x06:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_deref\n", VZR_HERE);
        if (!pop(m, &a))
            return false;
        if (!VZRMemoryWindowRead(m->cursor.memory, a, &b, sizeof b)) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: DW_OP_deref failed to read memory\n", VZR_HERE);
            return false;
        }
        return push(m, b);
    case 0x94: {
        uint8_t size = 0;
        if (!VZRDwarfReadU8(&m->cursor, &size))
            return false;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_deref_size %u\n", VZR_HERE, static_cast<unsigned>(size));
        if (size != 1 && size != 2 && size != 4 && size != 8) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: unrecognized DW_OP_deref_size argument %x\n", VZR_HERE,
                      static_cast<unsigned>(size));
            return false;
        }
        if (!pop(m, &a))
            return false;
        uint64_t value = 0;
        // `value` is zeroed first, so a 1-, 2- or 4-byte read fills only its first bytes and the
        // rest stay zero.
        if (!VZRMemoryWindowRead(m->cursor.memory, a, &value, size)) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: DW_OP_deref failed to read memory\n", VZR_HERE);
            return false;
        }
        return push(m, value);
    }
    case 0x12:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_dup\n", VZR_HERE);
        // The count is checked before indexing, so dup on an empty stack fails.
        return m->count > 0 && push(m, m->stack[m->count - 1]);
    case 0x16:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_swap\n", VZR_HERE);
        // Here `a` is the top and `b` the second; pushing `a` then `b` leaves the old second on
        // top.
        return popTwo(m, &a, &b) && push(m, a) && push(m, b);
    case 0x1A:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_and\n", VZR_HERE);
        return popTwo(m, &a, &b) && push(m, b & a);
    case 0x22:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_plus\n", VZR_HERE);
        return popTwo(m, &a, &b) && push(m, b + a);
    case 0x23: {
        uint64_t addend = 0;
        if (!VZRDwarfReadULEB128(&m->cursor, &addend))
            return false;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_plus_uconst\n", VZR_HERE);
        return pop(m, &a) && push(m, a + addend);
    }
    case 0x2E:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_ne\n", VZR_HERE);
        return popTwo(m, &a, &b) && push(m, a != b ? 1 : 0);
    default:
        break;
    }
    // The strict profile refuses any opcode not handled above.
    if (!elf)
        return unrecognizedOpcode(opcode);

    switch (opcode) {
    case 0x08: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x0E: case 0x0F: {
        static constexpr size_t kSizes[4] = {1, 2, 4, 8};
        // Opcodes 0x08 to 0x0F come in pairs sharing a size, with the odd one signed. For example,
        // 0x0D gives index (0x0D - 0x08) / 2 = 2, so a signed 4-byte constant.
        const size_t size = kSizes[(opcode - 0x08) / 2];
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_const 0x%x\n", VZR_HERE, static_cast<unsigned>(opcode));
        return readConstant(m, size, (opcode & 1) != 0, &a) && push(m, a);
    }
    case 0x10:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_constu\n", VZR_HERE);
        return VZRDwarfReadULEB128(&m->cursor, &a) && push(m, a);
    case 0x11: {
        int64_t v = 0;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_consts\n", VZR_HERE);
        return VZRDwarfReadSLEB128(&m->cursor, &v) && push(m, static_cast<uint64_t>(v));
    }
    case 0x13:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_drop\n", VZR_HERE);
        return pop(m, &a);
    case 0x14:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_over\n", VZR_HERE);
        return m->count >= 2 && push(m, m->stack[m->count - 2]);
    case 0x15: {
        uint8_t index = 0;
        if (!VZRDwarfReadU8(&m->cursor, &index))
            return false;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_pick %u\n", VZR_HERE, static_cast<unsigned>(index));
        // Index 0 copies the top entry and index 1 the one below it; an index at or past the count
        // fails.
        return index < m->count && push(m, m->stack[m->count - 1 - index]);
    }
    case 0x1C:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_minus\n", VZR_HERE);
        return popTwo(m, &a, &b) && push(m, b - a);
    case 0x1E:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_mul\n", VZR_HERE);
        return popTwo(m, &a, &b) && push(m, b * a);
    case 0x1F:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_neg\n", VZR_HERE);
        return pop(m, &a) && push(m, 0 - a);
    case 0x20:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_not\n", VZR_HERE);
        return pop(m, &a) && push(m, ~a);
    case 0x21:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_or\n", VZR_HERE);
        return popTwo(m, &a, &b) && push(m, b | a);
    case 0x24:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_shl\n", VZR_HERE);
        // A shift count of 64 or more gives 0, since shifting a 64-bit value that far is undefined
        // in C++.
        return popTwo(m, &a, &b) && push(m, a >= 64 ? 0 : b << a);
    case 0x25:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_shr\n", VZR_HERE);
        return popTwo(m, &a, &b) && push(m, a >= 64 ? 0 : b >> a);
    case 0x26:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_shra\n", VZR_HERE);
        if (!popTwo(m, &a, &b))
            return false;
        // The arithmetic shift clamps its count at 63, which already fills every bit with the
        // sign: -8 shifted by 100 gives -1.
        return push(m, static_cast<uint64_t>(static_cast<int64_t>(b) >> (a >= 63 ? 63 : a)));
    case 0x27:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_xor\n", VZR_HERE);
        return popTwo(m, &a, &b) && push(m, b ^ a);
    case 0x29: case 0x2A: case 0x2B: case 0x2C: case 0x2D: {
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_OP_compare 0x%x\n", VZR_HERE, static_cast<unsigned>(opcode));
        if (!popTwo(m, &a, &b))
            return false;
        // These comparisons are signed, so all ones (-1) counts as less than 1.
        const int64_t top = static_cast<int64_t>(a);
        const int64_t second = static_cast<int64_t>(b);
        bool r = false;
        switch (opcode) {
        case 0x29: r = second == top; break;
        case 0x2A: r = second >= top; break;
        case 0x2B: r = second > top; break;
        case 0x2C: r = second <= top; break;
        default: r = second < top; break;
        }
        return push(m, r ? 1 : 0);
    }
    case 0x2F:
    case 0x28: {
        // skip and bra read a signed 2-byte offset relative to the position just after it. bra
        // pops a condition first and jumps only when that condition is nonzero.
        uint64_t raw = 0;
        if (!readConstant(m, 2, true, &raw))
            return false;
        VZRSDKLog(VZRLogLevelDebug, opcode == 0x2F ? "DEBUG [%s:%d] DW_OP_skip\n" : "DEBUG [%s:%d] DW_OP_bra\n",
                  VZR_HERE);
        if (opcode == 0x28) {
            if (!pop(m, &a))
                return false;
            if (a == 0)
                return true;
        }
        // A jump stays inside the expression's own block.
        const int64_t target = static_cast<int64_t>(m->cursor.position) + static_cast<int64_t>(raw);
        // The target may equal the end, which ends the loop normally. For example, from 0x106 an
        // offset of -6 reaches 0x100, which is refused if `start` lies after it.
        if (target < static_cast<int64_t>(m->start) || target > static_cast<int64_t>(m->cursor.end))
            return false;
        m->cursor.position = static_cast<uintptr_t>(target);
        return true;
    }
    default:
        return unrecognizedOpcode(opcode);
    }
}

} // namespace

// Evaluates the expression at `expression`: a ULEB128 length, then that many opcode bytes, run on
// a stack seeded with `initialValue`. The result is the top entry once execution stops exactly at
// the end.
bool VZRDwarfEvaluateExpression(uintptr_t expression, const VZRThreadState* state, uint64_t initialValue,
                                uint64_t* result, VZRDwarfProfile profile, VZRMemoryWindow* memory) {
    VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] starting at %p with initial value %lx\n", VZR_HERE,
              reinterpret_cast<void*>(expression), static_cast<unsigned long>(initialValue));
    if (!state || !result || expression == 0) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: unable to init DWARF expression machine\n", VZR_HERE);
        return false;
    }
    ExpressionMachine machine;
    machine.registers = state;
    machine.profile = profile;
    machine.cursor = VZRDwarfCursor{expression, 0, memory};
    // The initial value is on the stack before any opcode runs, so an expression that begins with
    // an operator uses it as an operand.
    push(&machine, initialValue);
    uint64_t length = 0;
    if (!VZRDwarfReadULEB128(&machine.cursor, &length) || length == 0) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: DWARF expression length is zero\n", VZR_HERE);
        return false;
    }
    if (length > kVZRDwarfMaximumRecordLength) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: DWARF machine pointers invalid\n", VZR_HERE);
        return false;
    }
    // `start` is the first opcode, so a jump can return to it but never into the length field.
    machine.start = machine.cursor.position;
    machine.cursor.end = machine.cursor.position + length;
    unsigned steps = 0;
    // Each pass runs one opcode; the step count cuts off loops made by backward jumps.
    while (machine.cursor.position < machine.cursor.end) {
        if (++steps > kDwarfExpressionMaximumSteps || !executeNextOpcode(&machine)) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: failed to execute DWARF machine opcode\n", VZR_HERE);
            return false;
        }
    }
    // Stopping anywhere other than the exact end is refused.
    if (machine.cursor.position != machine.cursor.end) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: DWARF expression hasn't completed execution\n", VZR_HERE);
        return false;
    }
    // An expression may pop every entry, and an empty stack has no result to return.
    if (machine.count == 0) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: DWARF machine stack invalid\n", VZR_HERE);
        return false;
    }
    *result = machine.stack[machine.count - 1];
    VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] successfully computed expression result\n", VZR_HERE);
    return true;
}
