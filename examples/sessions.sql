-- Per capture: steps per foot, mean step time per foot (ms) and abnormal-gait
-- events per minute, from the JSON lines stridekit-decode writes (one file per
-- capture, named after it). The files are those of the glob in the variable
-- `jsonl`:
--
--     SET VARIABLE jsonl = 'decoded/*.jsonl';
--
-- examples/sessions.py decodes a folder of captures and runs this. A step is a
-- gait result with a pattern or a step duration; an abnormal event is a gait
-- result with abnormalGait set; the minutes run from the earliest to the latest
-- gait timestamp of the capture. Fields at their default value are absent from
-- the JSON (a missing gaitDuration is 0).
WITH messages AS (
    SELECT parse_filename(filename, true) AS capture,
           (json -> '$.Treadmill.AnalysisResult') AS g
    FROM read_json_objects(getvariable('jsonl'), format = 'newline_delimited', filename = true)
),
gait AS (
    SELECT capture,
           (g ->> 'foot') AS foot,
           ((g ->> 'pattern') IS NOT NULL OR (g ->> 'gaitDuration') IS NOT NULL) AS is_step,
           coalesce(CAST((g ->> 'gaitDuration') AS BIGINT), 0) AS gait_duration,
           coalesce(CAST((g ->> 'timestamp') AS BIGINT), 0) AS ts,
           (g ->> 'abnormalGait') AS abnormal
    FROM messages
    WHERE g IS NOT NULL
),
per_capture AS (
    SELECT c.capture,
           count(*) FILTER (WHERE is_step AND foot = 'LEFT_FOOT') AS left_steps,
           count(*) FILTER (WHERE is_step AND foot = 'RIGHT_FOOT') AS right_steps,
           avg(gait_duration) FILTER (WHERE is_step AND foot = 'LEFT_FOOT') AS left_step_time_ms,
           avg(gait_duration) FILTER (WHERE is_step AND foot = 'RIGHT_FOOT') AS right_step_time_ms,
           count(abnormal) AS abnormal_events,
           (max(ts) - min(ts)) / 60000.0 AS minutes
    FROM (SELECT DISTINCT capture FROM messages) AS c
    LEFT JOIN gait USING (capture)
    GROUP BY c.capture
)
SELECT *, abnormal_events / nullif(minutes, 0) AS abnormal_per_minute
FROM per_capture
ORDER BY capture;
