// The actions on one deployment record of the calling user, as the item
// resource (`handleDeployment`) dispatches them: rename, delete, cancel,
// retry, start, stop and the coding-agent configuration.
//
// Each action decides on `record`, the copy the lookup took for the
// authenticated user (its owner), and changes the stored record only through
// the store, naming that copy's attempt and the statuses it decided on. A
// change whose premise no longer holds (a run ended, a retry or a new
// deployment began meanwhile) is not applied, and the action answers from the
// record as it now stands. Host requests are made as the record's owner and
// never while the store's lock is held. Actions run on the request's thread, any number at once;
// retry and start leave the new run to the server's task runner.
#pragma once

#include <string_view>

#include "core/http_message.h"
#include "records/record.h"
#include "server/server.h"
#include "service/texts.h"

namespace loomcore {

// What every action receives: the server, the request (body, stated length,
// context), the record copy, and the reply to fill.
using RecordAction = void (*)(server& srv, const Request& req, const deploymentRecord& record,
                              Reply& reply);

// PATCH: {"deviceName": text} only; the trimmed name, 1 to 80 code points,
// becomes the record's device name, whatever its status. 200 with the record;
// 400 "记录修改请求无效" or "设备名称长度必须为 1 到 80 字".
void patchRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply);

// DELETE: cancels an active record first (as cancelRecord, answer dropped),
// deletes the model service on the device, then removes the record and saves.
// 204; 502 "删除模型服务失败: <redacted>" (the record stays); 409 when a new
// attempt began meanwhile (it stays, with its run); 500 with the save error
// (the record is gone from memory all the same).
void deleteRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply);

// POST cancel: for an active record, ends its run, cancels the host job it
// follows and, in the service's start stages, stops the model process (each
// host request limited by timings.cancelRequestLimit, independent of the
// client), then marks it "canceled" if it is still active in the same
// attempt. 200 with the record as it then stands (unchanged when it was not
// active, or when a later attempt has begun). Host failures are not reported.
void cancelRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply);

// POST retry: a "failed" or "canceled" record passes the preflight (the
// optional body confirms stopping other model services), becomes "queued"
// and gets a new run. 202 with the record; 409 for another status or
// unconfirmed services (the confirmation answer); 400 for a bad body; 502
// for a preflight error.
void retryRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply);

// POST start: a "stopped" record, as retry, becomes "starting" and gets a
// run that keeps that status. 200 unchanged for "succeeded" and "starting";
// 409 for other statuses.
void startRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply);

// POST stop: stops the model process of a "succeeded" record and marks it
// "stopped" if it is still "succeeded" in the same attempt. 200 (unchanged
// when already stopped); 409 for other statuses, also when a new deployment
// of the record began during the stop; 502 "停止模型失败: <redacted>".
void stopRecord(server& srv, const Request& req, const deploymentRecord& record, Reply& reply);

// GET pi-agent-config: 200 with the coding agent's provider entry for a
// "succeeded" or "stopped" record; 409 "模型尚未完成部署" otherwise.
void configForRecord(Reply& reply, const deploymentRecord& record);

}  // namespace loomcore
