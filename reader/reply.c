#include "reply.h"

#include <string.h>

const char *const card_keys[CARD_KEYS] = {
    "code", "retcode", "retmsg", "errmsg",
    "name", "sex", "nation", "born", "address", "cardno", "userlifeb", "userlifee",
    "police", "CardType", "EngName", "CertVol", "PassID", "IssuesTimes",
    "FpDescribe", "FpData",
    "FpFingerName1", "FpQuality1", "FpRegResult1", "FpFeature1",
    "FpFingerName2", "FpQuality2", "FpRegResult2", "FpFeature2",
    "photobase64", "frontImg", "backImg",
};

/* "-1" and "-6" are the service's own codes and never come from the tool. */
static const struct {
    const char *code, *retcode, *retmsg;
} outcomes[] = {
    [OUTCOME_OK] = {"0", "0x90", "读卡成功"},
    [OUTCOME_NO_CARD] = {"-2", "0x80", "未检测到身份证，请放卡"},
    [OUTCOME_CARD_ALREADY_READ] = {"-3", "0x81", "身份证已读取，请重新放卡"},
    [OUTCOME_NO_READER] = {"-4", "0x01", "未找到读卡器，请连接读卡器"},
    [OUTCOME_READER_UNSUPPORTED] = {"-5", "0x02", "读卡器型号不受支持"},
    [OUTCOME_READER_ACCESS_DENIED] = {"-7", "0x03", "无权访问读卡器，请检查udev规则"},
    [OUTCOME_USB_FAILED] = {"-8", "0x04", "USB初始化失败"},
    [OUTCOME_READ_FAILED] = {"-9", "0x41", "读卡失败，请重新放卡"},
    [OUTCOME_WRONG_CARD] = {"-10", "0x40", "不支持的卡片，请放置身份证或居住证"},
    [OUTCOME_SAM_REQUEST_ERROR] = {"-11", "0x10", "读卡器通信出错，请重试"},
    [OUTCOME_SAM_UNKNOWN] = {"-12", "0x24", "读卡器返回未知错误"},
    [OUTCOME_AUTH_FAILED] = {"-13", "0x31", "证件认证失败，请重新放卡"},
    [OUTCOME_SAM_SELF_TEST] = {"-14", "0x60", "读卡器安全模块自检失败"},
    [OUTCOME_SAM_NOT_AUTHORISED] = {"-15", "0x66", "读卡器安全模块未授权"},
    [OUTCOME_NO_CONTENT] = {"-16", "0x91", "读卡器无此信息"},
    [OUTCOME_NO_ANSWER] = {"-17", "0x05", "读卡器无应答，请检查连接"},
    [OUTCOME_BAD_REPLY] = {"-18", "0x06", "读卡器应答有误，请重试"},
    [OUTCOME_READER_IN_USE] = {"-19", "0x07", "读卡器被其他程序占用，请稍后重试"},
    [OUTCOME_SETTINGS] = {"-20", "0x08", "读卡器设置有误，请检查reader.conf"},
    [OUTCOME_STOPPED] = {"-19", "0x07", "读卡器被其他程序占用，请稍后重试"}, /* never written */
};

void record_set_outcome(record *r, enum outcome o, const char *detail) {
    memset(r, 0, sizeof *r);
    r->values[F_CODE] = outcomes[o].code;
    r->values[F_RETCODE] = outcomes[o].retcode;
    r->values[F_RETMSG] = outcomes[o].retmsg;
    r->values[F_ERRMSG] = detail;
}

void record_set_outcome_retcode(record *r, enum outcome o, const char *retcode,
                                const char *detail) {
    record_set_outcome(r, o, detail);
    if (retcode)
        r->values[F_RETCODE] = retcode;
}

void record_write_open(jbuf *b, const record *r, size_t count) {
    jb_append(b, "{", 1);
    jb_string_members(b, card_keys, r->values, count);
}

void record_write(jbuf *b, const record *r, size_t count) {
    jb_string_object(b, card_keys, r->values, count);
    jb_append(b, "\n", 1);
}
