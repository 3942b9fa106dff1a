// The call-frame instruction stream: a CIE's and an FDE's instructions run up to the pc into a table of
// rules (the CFA rule and one rule per register), under the strict or the ELF profile.

#include "crash/unwind/VZRDwarfInternal.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRUtilities.hpp"

namespace {

// Shared by the instructions that name a register: the rule slot when the number is one of the
// architecture's, else the instruction's own failure line.
VZRDwarfRule* ruleFor(VZRDwarfRules* rules, uint64_t reg, const VZRDwarfInstructionContext* context,
                      const char* failure) {
    // The index is checked against both the architecture's register count and the table size, so
    // it is within both bounds.
    if (reg >= VZRDwarfRegisterCount(context->architecture) || reg >= kVZRDwarfRuleCount) {
        VZRSDKLog(VZRLogLevelWarn, failure, VZR_HERE);
        return nullptr;
    }
    return &rules->registers[reg];
}

// Skips a block prefixed by a ULEB128 length. *start is the position of the length field itself,
// not of the bytes after it, so whoever evaluates the recorded block must read the length again.
bool skipBlock(VZRDwarfCursor* cursor, uintptr_t* start) {
    *start = cursor->position;
    uint64_t length = 0;
    if (!VZRDwarfReadULEB128(cursor, &length))
        return false;
    // An end of 0 means the stream has no known bound. Otherwise the length is compared with the
    // bytes that remain rather than with position + length, which could wrap.
    if (cursor->end != 0 && length > cursor->end - cursor->position)
        return false;
    cursor->position += length;
    return true;
}

// Returning false makes the enumerator stop and fail the whole run.
bool unimplemented(uint8_t opcode) {
    VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unimplemented DWARF instruction 0x%x\n", VZR_HERE,
              static_cast<unsigned>(opcode));
    return false;
}

// This LIFO stack of saved tables serves remember_state and restore_state, at most
// kVZRDwarfRememberDepth deep. A fresh one is made per enumerate call, so nothing carries over
// from the CIE run into the FDE run.
struct RememberStack {
    VZRDwarfRules saved[kVZRDwarfRememberDepth];
    size_t count = 0;
};

// One instruction; the location and the remember stack are the runner's.
bool executeInstruction(uint8_t opcode, VZRDwarfCursor* cursor, const VZRDwarfCIE* cie, VZRDwarfRules* rules,
                        uint64_t* location, const VZRDwarfInstructionContext* context, RememberStack* remembered) {
    // Decoding comes in two parts. First are the three primary opcodes whose top two bits select
    // the operation and whose low six bits carry the operand (01 advance_loc, 10 offset, 11
    // restore). Every other opcode is matched by its full byte, and under the strict profile many
    // of those are refused.
    const bool elf = context->profile == VZRDwarfProfile::elf;
    const uint64_t caf = cie->codeAlignmentFactor;
    const int64_t daf = cie->dataAlignmentFactor;
    const uint8_t high = opcode & 0xC0;
    const uint8_t low = opcode & 0x3F;
    // advance_loc: a delta of 3 with a code alignment factor of 4 moves the location by 12.
    if (high == 0x40) {
        *location += low * caf;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_advance_loc %u\n", VZR_HERE, static_cast<unsigned>(low));
        return true;
    }
    // offset: the register comes from the low bits and the ULEB operand is scaled by the data
    // alignment factor. Offset 2 with a factor of -8 stores -16, so the value is later read at
    // CFA-16.
    if (high == 0x80) {
        uint64_t offset = 0;
        if (!VZRDwarfReadULEB128(cursor, &offset))
            return false;
        VZRDwarfRule* rule =
            ruleFor(rules, low, context, "WARN  [%s:%d] Error: Found an invalid DW_CFA_offset register number\n");
        if (!rule)
            return false;
        rule->kind = VZRDwarfRuleOffset;
        rule->value = static_cast<int64_t>(offset) * daf;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_offset %llu, %lld\n", VZR_HERE);
        return true;
    }
    // restore needs the snapshot of the CIE's table in context->initialRules and fails when there
    // is none. It is accepted only under the ELF profile.
    if (high == 0xC0) {
        if (!elf || !context->initialRules) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unimplemented DWARF instruction with operand 0x%x\n",
                      VZR_HERE, static_cast<unsigned>(opcode));
            return false;
        }
        VZRDwarfRule* rule =
            ruleFor(rules, low, context, "WARN  [%s:%d] Error: Found an invalid DW_CFA_restore register number\n");
        if (!rule)
            return false;
        *rule = context->initialRules->registers[low];
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_restore %u\n", VZR_HERE, static_cast<unsigned>(low));
        return true;
    }

    // Scratch operands for register number, unsigned and signed values, shared by the cases below.
    uint64_t reg = 0;
    uint64_t u = 0;
    int64_t s = 0;
    switch (opcode) {
    case 0x00:
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_nop\n", VZR_HERE);
        return true;
    // set_loc decodes an absolute address with the CIE's FDE pointer encoding and stores it
    // relative to pcBegin. This keeps it comparable with pcLimit, which is an offset too.
    case 0x01: {
        uint64_t address = 0;
        if (!VZRParseAddressWithEncodingAndAdvance(cursor, cie->fdeEncoding, &address))
            return false;
        // Every other step counts from pc begin, and so does the limit.
        *location = address - context->pcBegin;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_set_loc %p\n", VZR_HERE, reinterpret_cast<void*>(address));
        return true;
    }
    // advance_loc1, 2 and 4 read the delta from the next 1, 2 or 4 bytes, then scale it by the
    // code alignment factor as advance_loc does.
    case 0x02: {
        uint8_t delta = 0;
        if (!VZRDwarfReadU8(cursor, &delta))
            return false;
        *location += delta * caf;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_advance_loc1 %u\n", VZR_HERE, static_cast<unsigned>(delta));
        return true;
    }
    case 0x03: {
        uint16_t delta = 0;
        if (!VZRDwarfReadU16(cursor, &delta))
            return false;
        *location += delta * caf;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_advance_loc2 %u\n", VZR_HERE, static_cast<unsigned>(delta));
        return true;
    }
    case 0x04: {
        uint32_t delta = 0;
        if (!VZRDwarfReadU32(cursor, &delta))
            return false;
        *location += delta * caf;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_advance_loc4 %u\n", VZR_HERE, static_cast<unsigned>(delta));
        return true;
    }
    // Both forms take a ULEB register. The plain form's unsigned offset is cast to signed and the
    // _sf form reads a signed one, and either is then scaled by the data alignment factor.
    case 0x05:   // offset_extended
    case 0x11: { // offset_extended_sf
        if (!elf)
            return unimplemented(opcode);
        if (!VZRDwarfReadULEB128(cursor, &reg))
            return false;
        if (opcode == 0x05) {
            if (!VZRDwarfReadULEB128(cursor, &u))
                return false;
            s = static_cast<int64_t>(u);
        } else if (!VZRDwarfReadSLEB128(cursor, &s)) {
            return false;
        }
        VZRDwarfRule* rule = ruleFor(rules, reg, context,
                                     "WARN  [%s:%d] Error: Found an invalid DW_CFA_offset_extended register number\n");
        if (!rule)
            return false;
        rule->kind = VZRDwarfRuleOffset;
        rule->value = s * daf;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_offset_extended %u\n", VZR_HERE, static_cast<unsigned>(reg));
        return true;
    }
    // restore_extended works like restore, except that the register number comes from a ULEB
    // operand instead of the low bits.
    case 0x06: // restore_extended
        if (!elf || !context->initialRules)
            return unimplemented(opcode);
        if (!VZRDwarfReadULEB128(cursor, &reg))
            return false;
        {
            VZRDwarfRule* rule = ruleFor(
                rules, reg, context, "WARN  [%s:%d] Error: Found an invalid DW_CFA_restore_extended register number\n");
            if (!rule)
                return false;
            *rule = context->initialRules->registers[reg];
        }
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_restore_extended %u\n", VZR_HERE, static_cast<unsigned>(reg));
        return true;
    // An Undefined rule makes the evaluator zero the return address and leave every other register
    // at the callee's value.
    case 0x07: // undefined
        if (!elf)
            return unimplemented(opcode);
        if (!VZRDwarfReadULEB128(cursor, &reg))
            return false;
        {
            VZRDwarfRule* rule =
                ruleFor(rules, reg, context, "WARN  [%s:%d] Error: Found an invalid DW_CFA_undefined register number\n");
            if (!rule)
                return false;
            rule->kind = VZRDwarfRuleUndefined;
            rule->value = 0;
        }
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_undefined %u\n", VZR_HERE, static_cast<unsigned>(reg));
        return true;
    // The slot is reset to a default-constructed rule.
    case 0x08: {
        if (!VZRDwarfReadULEB128(cursor, &reg))
            return false;
        VZRDwarfRule* rule =
            ruleFor(rules, reg, context, "WARN  [%s:%d] Error: Found an invalid DW_CFA_same_value register number\n");
        if (!rule)
            return false;
        *rule = VZRDwarfRule{};
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_same_value %llu\n", VZR_HERE);
        return true;
    }
    // Both register numbers are checked. rule.value holds the source register, whose current value
    // becomes the caller's.
    case 0x09: {
        uint64_t second = 0;
        if (!VZRDwarfReadULEB128(cursor, &reg) || !VZRDwarfReadULEB128(cursor, &second))
            return false;
        VZRDwarfRule* rule =
            ruleFor(rules, reg, context, "WARN  [%s:%d] Error: Found an invalid DW_CFA_register number\n");
        if (!rule)
            return false;
        if (second >= VZRDwarfRegisterCount(context->architecture) || second >= kVZRDwarfRuleCount) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Found an invalid DW_CFA_register value\n", VZR_HERE);
            return false;
        }
        rule->kind = VZRDwarfRuleRegister;
        rule->value = static_cast<int64_t>(second);
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_register %llu, %llu\n", VZR_HERE);
        return true;
    }
    // remember_state pushes a full copy of the table, including the CFA rule. The push fails once
    // the stack is full rather than overwriting saved entries.
    case 0x0A: // remember_state
        if (!elf)
            return unimplemented(opcode);
        if (remembered->count >= kVZRDwarfRememberDepth) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: DW_CFA_remember_state too deep\n", VZR_HERE);
            return false;
        }
        remembered->saved[remembered->count++] = *rules;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_remember_state\n", VZR_HERE);
        return true;
    // restore_state pops the most recent copy and replaces the whole table with it. It fails on an
    // empty stack.
    case 0x0B: // restore_state
        if (!elf)
            return unimplemented(opcode);
        if (remembered->count == 0) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: DW_CFA_restore_state without a remembered state\n",
                      VZR_HERE);
            return false;
        }
        *rules = remembered->saved[--remembered->count];
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_restore_state\n", VZR_HERE);
        return true;
    // def_cfa takes an unsigned offset that is not scaled, while def_cfa_sf reads a signed one and
    // scales it by the data alignment factor: -2 with a factor of -8 gives 16. The CFA register is
    // checked only against the architecture's count, since it indexes no rule slot.
    case 0x0C:   // def_cfa
    case 0x12: { // def_cfa_sf
        if (opcode == 0x12 && !elf)
            return unimplemented(opcode);
        if (!VZRDwarfReadULEB128(cursor, &reg))
            return false;
        if (opcode == 0x0C) {
            if (!VZRDwarfReadULEB128(cursor, &u))
                return false;
            s = static_cast<int64_t>(u);
        } else {
            if (!VZRDwarfReadSLEB128(cursor, &s))
                return false;
            s *= daf;
        }
        if (reg >= VZRDwarfRegisterCount(context->architecture)) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Found an invalid DW_CFA_def_cfa register number\n",
                      VZR_HERE);
            return false;
        }
        rules->cfaRegister = reg;
        rules->cfaOffset = s;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_def_cfa %llu, %lld\n", VZR_HERE);
        return true;
    }
    // The register changes but the current CFA offset is kept.
    case 0x0D:
        if (!VZRDwarfReadULEB128(cursor, &reg))
            return false;
        if (reg >= VZRDwarfRegisterCount(context->architecture)) {
            VZRSDKLog(VZRLogLevelWarn,
                      "WARN  [%s:%d] Error: Found an invalid DW_CFA_def_cfa_register register number\n", VZR_HERE);
            return false;
        }
        rules->cfaRegister = reg;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_def_cfa_register %llu\n", VZR_HERE);
        return true;
    // Only the offset changes. If the CFA was an expression, cfaRegister still holds the
    // expression marker and the evaluator keeps using that expression.
    case 0x0E:
        if (!VZRDwarfReadULEB128(cursor, &u))
            return false;
        rules->cfaOffset = static_cast<int64_t>(u);
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_def_cfa_offset %llu\n", VZR_HERE);
        return true;
    // The signed operand is scaled by the data alignment factor, unlike the unsigned
    // def_cfa_offset.
    case 0x13: // def_cfa_offset_sf
        if (!elf)
            return unimplemented(opcode);
        if (!VZRDwarfReadSLEB128(cursor, &s))
            return false;
        rules->cfaOffset = s * daf;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_def_cfa_offset_sf %d\n", VZR_HERE, static_cast<int>(s));
        return true;
    // The CFA becomes the block's expression, marked by kVZRDwarfCFAExpression. The block is
    // skipped so that the next opcode is read after it.
    case 0x0F: {
        uintptr_t start = 0;
        if (!skipBlock(cursor, &start))
            return false;
        rules->cfaRegister = kVZRDwarfCFAExpression;
        rules->cfaExpression = start;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_def_cfa_expression %p\n", VZR_HERE,
                  reinterpret_cast<void*>(start));
        return true;
    }
    // The register number is read before the block. The block's start, counted from its length
    // prefix, is stored in rule.value, and the evaluator runs that expression later.
    case 0x10:
    case 0x16: {
        if (!VZRDwarfReadULEB128(cursor, &reg))
            return false;
        uintptr_t start = 0;
        if (!skipBlock(cursor, &start))
            return false;
        VZRDwarfRule* rule = ruleFor(rules, reg, context,
                                     opcode == 0x10
                                         ? "WARN  [%s:%d] Error: Found an invalid DW_CFA_expression register number\n"
                                         : "WARN  [%s:%d] Error: Found an invalid DW_CFA_val_expression register number\n");
        if (!rule)
            return false;
        rule->kind = opcode == 0x10 ? VZRDwarfRuleExpression : VZRDwarfRuleValueExpression;
        rule->value = static_cast<int64_t>(start);
        VZRSDKLog(VZRLogLevelDebug,
                  opcode == 0x10 ? "DEBUG [%s:%d] DW_CFA_expression %llu\n" : "DEBUG [%s:%d] DW_CFA_val_expression %llu\n",
                  VZR_HERE);
        return true;
    }
    // val_offset sets the register's value to CFA plus the offset scaled by the data alignment
    // factor, without loading anything. The unsigned and signed forms are read as in
    // offset_extended.
    case 0x14:   // val_offset
    case 0x15: { // val_offset_sf
        if (!elf)
            return unimplemented(opcode);
        if (!VZRDwarfReadULEB128(cursor, &reg))
            return false;
        if (opcode == 0x14) {
            if (!VZRDwarfReadULEB128(cursor, &u))
                return false;
            s = static_cast<int64_t>(u);
        } else if (!VZRDwarfReadSLEB128(cursor, &s)) {
            return false;
        }
        VZRDwarfRule* rule =
            ruleFor(rules, reg, context, "WARN  [%s:%d] Error: Found an invalid DW_CFA_val_offset register number\n");
        if (!rule)
            return false;
        rule->kind = VZRDwarfRuleValueOffset;
        rule->value = s * daf;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_val_offset %u\n", VZR_HERE, static_cast<unsigned>(reg));
        return true;
    }
    // The operand is read and dropped so that the cursor stays on opcode boundaries.
    case 0x2E: // GNU_args_size: only what a personality routine needs
        if (!elf)
            return unimplemented(opcode);
        if (!VZRDwarfReadULEB128(cursor, &u))
            return false;
        VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] DW_CFA_GNU_args_size %u\n", VZR_HERE, static_cast<unsigned>(u));
        return true;
    // These two opcodes are refused under either profile.
    case 0x2D:
    case 0x2F:
        return unimplemented(opcode);
    default:
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unrecognized DWARF instruction 0x%x\n", VZR_HERE,
                  static_cast<unsigned>(opcode));
        return false;
    }
}

} // namespace

// Runs length bytes of call-frame instructions and updates *rules in place. It stops at the end of
// the stream, or as soon as the location, counted from pcBegin and starting at 0 on each call,
// reaches pcLimit.
bool VZRDwarfInstructionsEnumerate(uintptr_t instructions, uint64_t length, const VZRDwarfCIE* cie,
                                   VZRDwarfRules* rules, uint64_t pcLimit,
                                   const VZRDwarfInstructionContext* context) {
    if (!cie || !rules || !context) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: inputs invalid\n", VZR_HERE);
        return false;
    }
    VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] Running instructions from %p to %p\n", VZR_HERE,
              reinterpret_cast<void*>(instructions), reinterpret_cast<void*>(instructions + length));
    // An empty stream or a limit of 0 succeeds and leaves the rules as they were.
    if (instructions == 0 || length == 0 || pcLimit < 1)
        return true;
    VZRDwarfCursor cursor{instructions, instructions + length, context->memory};
    RememberStack remembered;
    uint64_t location = 0;
    // The limit is checked before each opcode. With pcLimit 0x11, an advance that takes the
    // location from 0x10 to 0x14 is the last opcode executed, so the rows after it do not apply.
    while (cursor.position < cursor.end && location < pcLimit) {
        uint8_t opcode = 0;
        if (!VZRDwarfReadU8(&cursor, &opcode))
            return false;
        if (!executeInstruction(opcode, &cursor, cie, rules, &location, context, &remembered)) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Failed to execute dwarf instruction 0x%x\n", VZR_HERE,
                      static_cast<unsigned>(opcode));
            return false;
        }
    }
    return true;
}
