-- The stages of many captures, side by side: one row per stage, from the
-- table `stages` that examples/sessions.py makes with stridekit's one metrics
-- function (stridekit.gait.stage_table) over the step tables of the captures.
-- Times in ms, cadence in steps per minute, CV and asymmetry in %, belt speed
-- in km/h; a figure that cannot be computed is NULL. Lost messages are those
-- missing by msg_id inside the stage.
SELECT device_id AS capture,
       stage,
       sport_id,
       pattern,
       steps_left,
       steps_right,
       duration_s,
       cadence_spm,
       step_time_left_mean_ms,
       step_time_right_mean_ms,
       step_time_left_cv_pct,
       step_time_right_cv_pct,
       stride_time_left_mean_ms,
       stride_time_right_mean_ms,
       step_time_asymmetry_pct,
       load_asymmetry_pct,
       no_load_events + handrail_supported_events + unilateral_dragging_events AS abnormal_events,
       len(gaps) AS lost_messages,
       max_belt_speed_kmh
FROM stages
ORDER BY capture, stage;
