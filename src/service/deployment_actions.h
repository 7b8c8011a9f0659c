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
// retry and start leave the new run to the service's task runner.
#pragma once

#include <string_view>

#include "core/http_message.h"
#include "pipeline/pipeline_env.h"
#include "records/record.h"
#include "service/texts.h"

namespace loomcore {

// What every action receives: the service's state, the request (body, stated length,
// context), the record copy, and the reply to fill.
using RecordAction = void (*)(PipelineEnv& srv, const Request& req, const deploymentRecord& record,
                              Reply& reply);

// PATCH: {"deviceName": text} only; the trimmed name, 1 to 80 code points,
// becomes the record's device name, whatever its status. 200 with the record;
// 400 "记录修改请求无效" or "设备名称长度必须为 1 到 80 字".
void patchRecord(PipelineEnv& srv, const Request& req, const deploymentRecord& record,
                 Reply& reply);

// Every action that sends a state-changing request for the device (stop,
// delete, cancel) first claims the device in the store under its premise;
// while the claim stands no new attempt begins there (retry, start and a new
// deployment answer 409 "该算力舱上的上一个操作..."), and the record is
// changed only once the host has answered or the request has given up. When
// the answer is lost (cut, timed out), the device is read before the record
// is written; nothing is sent again.

// DELETE: claims the device (an active record is cancelled in the same step,
// and its run, job and model process ended as by cancelRecord), cancels a
// host job noted in the record, deletes the model service on the device,
// then removes the record and saves. 204; 502 "删除模型服务失败: <redacted>"
// (the record stays); 409 when a new attempt began meanwhile (it stays, with
// its run) or another action holds the device; 500 with the save error (the
// record is gone from memory all the same).
void deleteRecord(PipelineEnv& srv, const Request& req, const deploymentRecord& record,
                  Reply& reply);

// POST cancel: for a record still active in the attempt looked up, marks it
// "canceled" and claims the device in one step, then ends its run and waits
// for it, cancels the host job it followed and, in the service's start
// stages, stops the model process (each host request limited by
// timings.cancelRequestLimit, independent of the client). 200 with the
// record as it then stands; a cancel that lost to the run's end or a later
// attempt sends nothing. Host failures are not reported.
void cancelRecord(PipelineEnv& srv, const Request& req, const deploymentRecord& record,
                  Reply& reply);

// POST retry: a "failed" or "canceled" record passes the preflight (the
// optional body confirms stopping other model services), becomes "queued"
// and gets a new run. 202 with the record; 409 for another status or
// unconfirmed services (the confirmation answer); 400 for a bad body; 502
// for a preflight error.
void retryRecord(PipelineEnv& srv, const Request& req, const deploymentRecord& record,
                 Reply& reply);

// POST start: a "stopped" record, as retry, becomes "starting" and gets a
// run that keeps that status; so does a "succeeded" one whose model service
// the device does not run. 200 unchanged for "succeeded" (running) and
// "starting"; 409 for other statuses.
void startRecord(PipelineEnv& srv, const Request& req, const deploymentRecord& record,
                 Reply& reply);

// POST stop: claims the device of a "succeeded" record, stops its model
// process and marks it "stopped". 200 (unchanged when already stopped); 409
// for other statuses or while another action holds the device; 502
// "停止模型失败: <redacted>" (the record stays "succeeded").
void stopRecord(PipelineEnv& srv, const Request& req, const deploymentRecord& record, Reply& reply);

// GET pi-agent-config: 200 with the coding agent's provider entry for a
// "succeeded" or "stopped" record; 409 "模型尚未完成部署" otherwise.
void configForRecord(Reply& reply, const deploymentRecord& record);

// At start-up, for the records whose action a crash cut off while its host
// request was on its way (a claim in the file): the device is read and the
// record settled as the device stands: a stop whose model no longer runs
// ends "stopped", a delete whose service is gone removes the record, any
// other claim just ends. A read that fails ends the claim and leaves the
// record as it was. Runs on a task of its own; host requests as the
// records' owners.
void resolveInterruptedActions(PipelineEnv& srv);

}  // namespace loomcore
