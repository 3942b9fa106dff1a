// Running the rules: the CFA and each register of the caller recovered from an FDE's rule table and written
// into the thread state.

#include "crash/unwind/VZRDwarfInternal.hpp"

#include "crash/capture/VZRContext.hpp"
#include "crash/capture/VZRSDKLog.hpp"
#include "crash/capture/VZRUtilities.hpp"

namespace {

// The return-address column differs by architecture: the link register on arm64, the RIP column on
// x86_64. After the rules run, this slot in the new state is compared with the old one to confirm
// the unwind moved to a different frame.
uint64_t returnAddressRegisterOf(VZRArchitecture architecture) {
    return architecture == VZRArchitecture::arm64 ? kVZRArm64LR : kVZRX86_64RIP;
}

// This slot is overwritten with the CFA after every per-register rule has been applied, so a rule
// the table holds for this column never survives.
uint64_t stackPointerRegisterOf(VZRArchitecture architecture) {
    return architecture == VZRArchitecture::arm64 ? kVZRArm64SP : kVZRX86_64RSP;
}

// Recovers one caller register from its rule and the already computed CFA. It returns false on any
// read or evaluation failure, and *value is cleared first so a failed call never leaves stale data
// in it.
bool getSavedRegister(const VZRThreadState* state, uint64_t cfa, const VZRDwarfRule& rule, uint64_t* value,
                      VZRDwarfProfile profile, VZRMemoryWindow* memory) {
    VZRSDKLog(VZRLogLevelDebug, "DEBUG [%s:%d] Getting register %x\n", VZR_HERE, static_cast<unsigned>(rule.kind));
    *value = 0;
    switch (rule.kind) {
    // The caller's value is saved in memory at CFA + offset. The signed offset is cast to unsigned
    // so that a negative one wraps into a subtraction: with CFA 0x8000 and offset -16, eight bytes
    // are read at 0x7FF0.
    case VZRDwarfRuleOffset:
        if (!VZRMemoryWindowRead(memory, cfa + static_cast<uint64_t>(rule.value), value, sizeof *value)) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to read CFA value\n", VZR_HERE);
            return false;
        }
        return true;
    // The value is the address CFA + offset itself, with no memory read. It is accepted only under
    // the ELF profile.
    case VZRDwarfRuleValueOffset:
        if (profile != VZRDwarfProfile::elf) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: OffsetFromCFA unhandled\n", VZR_HERE);
            return false;
        }
        *value = cfa + static_cast<uint64_t>(rule.value);
        return true;
    // The caller's value is the current value of another register. It is read from the untouched
    // callee state, so registers restored earlier in the loop cannot leak into it.
    case VZRDwarfRuleRegister:
        *value = VZRThreadStateGetRegister(state, static_cast<uint64_t>(rule.value));
        return true;
    // Both kinds evaluate the expression block recorded in rule.value, with the CFA handed to the
    // evaluator. An Expression result is an address to load from, while a ValueExpression result
    // is the register value itself.
    case VZRDwarfRuleExpression:
    case VZRDwarfRuleValueExpression: {
        uint64_t result = 0;
        if (!VZRDwarfEvaluateExpression(static_cast<uintptr_t>(rule.value), state, cfa, &result, profile, memory)) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: unable to evaluate expression\n", VZR_HERE);
            return false;
        }
        if (rule.kind == VZRDwarfRuleValueExpression) {
            *value = result;
            return true;
        }
        if (!VZRMemoryWindowRead(memory, result, value, sizeof *value)) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to read memory computed from expression\n",
                      VZR_HERE);
            return false;
        }
        return true;
    }
    // Unchanged and Undefined rules are filtered out by the caller before this is reached, so only
    // unknown kinds land here.
    default:
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unrecognized register save location 0x%x\n", VZR_HERE,
                  static_cast<unsigned>(rule.kind));
        return false;
    }
}

} // namespace

// Builds the caller's registers for a pc inside fde. The CIE's initial instructions run first,
// then the FDE's instructions up to the pc, then the CFA is computed and each rule is applied into
// a copy. *state is replaced only when every step and both progress checks succeed, so on failure
// it is left as given.
bool VZRDwarfUnwindComputeRegisters(const VZRDwarfFDE* fde, VZRThreadState* state, VZRDwarfProfile profile,
                                    VZRMemoryWindow* memory) {
    if (!fde || !state) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: inputs invalid\n", VZR_HERE);
        return false;
    }
    const VZRArchitecture architecture = state->architecture;
    VZRDwarfRules rules;
    VZRDwarfInstructionContext context;
    context.architecture = architecture;
    context.profile = profile;
    context.pcBegin = fde->pcBegin;
    context.memory = memory;
    // The CIE's instructions are run in full (no pc limit), because they give the table that holds
    // at the function's entry.
    if (!VZRDwarfInstructionsEnumerate(fde->cie.instructions, fde->cie.instructionsLength, &fde->cie, &rules,
                                       UINT64_MAX, &context)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to run CIE instructions\n", VZR_HERE);
        return false;
    }
    // This snapshot of the CIE's table is what DW_CFA_restore and restore_extended copy entries
    // back from. It must be taken after the CIE run and before the FDE run, or those opcodes would
    // restore the wrong rules.
    const VZRDwarfRules initial = rules;
    context.initialRules = &initial;

    const uint64_t pc = VZRThreadStateGetPC(state);
    // This check keeps pc - pcBegin from wrapping to a huge unsigned offset.
    if (pc < fde->pcBegin) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: The FDE pcOffset value cannot be negative\n", VZR_HERE);
        return false;
    }
    // Example: pcBegin 0x1000 and pc 0x1010 give pcOffset 0x10 and limit 0x11, so every row whose
    // location is at most 0x10 is applied.
    const uint64_t pcOffset = pc - fde->pcBegin;
    // A pc past the function's end (in a gap before the next one) must not take this function's rules.
    if (pcOffset >= fde->addressRange) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: The pc lies past the FDE's range\n", VZR_HERE);
        return false;
    }
    // The row that starts exactly at the pc applies to it, so the limit is one past the offset.
    if (!VZRDwarfInstructionsEnumerate(fde->instructions, fde->instructionsLength, &fde->cie, &rules,
                                       pcOffset + 1, &context)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to run FDE instructions\n", VZR_HERE);
        return false;
    }

    uint64_t cfa = 0;
    // A CFA expression is evaluated with 0 passed as its CFA argument, since the CFA is the very
    // thing being computed.
    if (rules.cfaRegister == kVZRDwarfCFAExpression) {
        if (!VZRDwarfEvaluateExpression(rules.cfaExpression, state, 0, &cfa, profile, memory)) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: failed to compute CFA expression\n", VZR_HERE);
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: failed to get CFA\n", VZR_HERE);
            return false;
        }
    } else {
        // Example: a CFA register holding 0x7FF0 with offset 16 gives a CFA of 0x8000. The signed
        // offset wraps through the unsigned cast when it is negative.
        cfa = VZRThreadStateGetRegister(state, rules.cfaRegister) + static_cast<uint64_t>(rules.cfaOffset);
    }

    // Writes go into a copy so that a failure partway through leaves *state unchanged, while all
    // rules keep reading from the original callee values.
    VZRThreadState next = *state;
    const uint64_t raRegister = returnAddressRegisterOf(architecture);
    const uint64_t spRegister = stackPointerRegisterOf(architecture);
    const uint64_t count = VZRDwarfRegisterCount(architecture);
    bool ok = true;
    // The loop stops at the first failed register, because ok is part of its condition.
    for (uint64_t reg = 0; reg < count && ok; ++reg) {
        const VZRDwarfRule& rule = rules.registers[reg];
        if (rule.kind == VZRDwarfRuleUnchanged)
            continue;
        uint64_t value = 0;
        // Only the return-address register is zeroed for an Undefined rule. Any other Undefined
        // register keeps the callee's value that was copied into next.
        if (rule.kind == VZRDwarfRuleUndefined) {
            // The outermost frame says so: no caller to return to.
            if (reg == raRegister)
                ok = VZRThreadStateSetRegister(&next, reg, 0);
            continue;
        }
        if (!getSavedRegister(state, cfa, rule, &value, profile, memory) ||
            !VZRThreadStateSetRegister(&next, reg, value)) {
            VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to restore register value\n", VZR_HERE);
            ok = false;
        }
    }
    // The SP is set after the loop, so it overrides any rule for the stack pointer column: the
    // caller's SP is taken to be the CFA.
    if (ok && !VZRThreadStateSetRegister(&next, spRegister, cfa)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Unable to restore SP value\n", VZR_HERE);
        ok = false;
    }
    // An unchanged SP or return address means the step made no progress, and accepting it would
    // hand the same frame back to the unwinder.
    if (ok && VZRThreadStateGetSP(&next) == VZRThreadStateGetSP(state)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: Stack pointer hasn't changed\n", VZR_HERE);
        ok = false;
    }
    if (ok && VZRThreadStateGetRegister(&next, raRegister) == VZRThreadStateGetRegister(state, raRegister)) {
        VZRSDKLog(VZRLogLevelWarn, "WARN  [%s:%d] Error: PC hasn't changed\n", VZR_HERE);
        ok = false;
    }
    if (!ok) {
        VZRSDKLog(VZRLogLevelError, "ERROR [%s:%d] Error: Unable to assign DWARF registers\n", VZR_HERE);
        return false;
    }
    *state = next;
    return true;
}
